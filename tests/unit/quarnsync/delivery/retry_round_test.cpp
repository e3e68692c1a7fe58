/*
 * Checks how long a failed controller waits for its next round of attempts, and that a round
 * cancelled during this wait starts no delivery.
 */
#include "quarnsync/delivery/retry_round.hpp"

#include "quarnsync/jobs/task.hpp"
#include "support/coroutine_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quarnsync {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

TEST(RetryRoundWait, DoublesAfterEachFailureUpToAnHour) {
    struct Case {
        long long base;
        int failures;
        long long wait;
    };
    // The wait is base * 2^(failures - 1), capped at 3600: 300 with 4 failures gives 2400, with 5
    // it would be 4800. A base above the cap stays as it is, and 60 failures must not overflow.
    for (const Case c : {Case{300, 1, 300}, Case{300, 2, 600}, Case{300, 4, 2400}, Case{300, 5, 3600},
                         Case{300, 60, 3600}, Case{1, 13, 3600}, Case{7200, 1, 7200}, Case{7200, 3, 7200},
                         Case{5, 0, 5}}) {
        EXPECT_EQ(retry_round_wait(seconds(c.base), c.failures), seconds(c.wait)) << c.base << " " << c.failures;
    }
}

TEST(RetryRound, StoppedWhileWaitingDeliversNothing) {
    asio::io_context io;
    int started = 0;
    auto round = std::make_shared<RetryRound>(seconds(3600), [&]() -> std::shared_ptr<RetryHandler> {
        ++started;
        return nullptr;
    });
    testing_support::run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto running = Task::spawn(io.get_executor(), round->run());
        int turns = 0;
        // Some turns of the loop let the round reach its wait before it is cancelled.
        co_await testing_support::until([&] { return ++turns > 20; });
        co_await round->cancel();
        co_await running.join();
    }());
    EXPECT_EQ(started, 0);
}

}  // namespace
}  // namespace quarnsync
