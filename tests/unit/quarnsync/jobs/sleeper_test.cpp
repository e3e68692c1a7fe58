/*
 * Checks that Sleeper counts its pending waits and that a wait can be ended from two sides, by
 * cancelling the sleeper or the task that waits. The hour-long waits run in spawned tasks, and the
 * test coroutine cancels only once pending() shows that they have begun.
 */
#include "quarnsync/jobs/sleeper.hpp"

#include "quarnsync/jobs/task.hpp"
#include "support/coroutine_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quarnsync {
namespace {

namespace asio = boost::asio;
using testing_support::run_coroutine;
using testing_support::until;

TEST(Sleeper, CancelCutsEveryPendingWaitAndReturnsWhenTheyEnded) {
    asio::io_context io;
    Sleeper sleeper;  // real waits of an hour: only cancellation ends them
    int cancelled = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        try {
            co_await sleeper.sleep(3600);
        } catch (...) {
            // Counts only failures that are cancellations, so a wait that ended for another reason
            // leaves the count below 2.
            if (is_cancellation_failure(std::current_exception())) ++cancelled;
        }
    };
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto first = Task::spawn(io.get_executor(), waiter());
        auto second = Task::spawn(io.get_executor(), waiter());
        co_await until([&] { return sleeper.pending() == 2; });
        co_await sleeper.cancel();  // the caller does not see the cancellation
        EXPECT_EQ(cancelled, 2);
        EXPECT_EQ(sleeper.pending(), 0u);
    }());
}

TEST(Sleeper, CancelWithoutPendingWaitReturnsAtOnceAndLaterWaitsRun) {
    asio::io_context io;
    Sleeper sleeper(1e-6);
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        co_await sleeper.cancel();
        // A cancel with nothing pending leaves no mark behind: this later wait still runs to its
        // end.
        co_await sleeper.sleep(1);
    }());
    EXPECT_EQ(sleeper.pending(), 0u);
}

TEST(Sleeper, CancellingTheWaitingTaskEndsItsWait) {
    asio::io_context io;
    Sleeper sleeper;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto sleep = [&]() -> asio::awaitable<void> { co_await sleeper.sleep(3600); };
        auto task = Task::spawn(io.get_executor(), sleep());
        co_await until([&] { return sleeper.pending() == 1; });
        task.cancel();
        // The task ends with a failure here, so it is joined first and the failure is then read
        // from it.
        co_await task.join();
        EXPECT_TRUE(is_cancellation_failure(task.failure()));
        EXPECT_EQ(sleeper.pending(), 0u);
    }());
}

}  // namespace
}  // namespace quarnsync
