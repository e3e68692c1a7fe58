/*
 * Exercises a limit on how many coroutines may hold a place at the same time. The tests fill it
 * through take(), which keeps the acquired slot in a Holder, then reset a slot to free its place
 * and watch which waiter gets it. Everything shares one io_context, so a test awaits until() to
 * let the other tasks proceed before it reads the counters. The limit is declared before the
 * holders and so outlives their slots.
 */
#include "quarnsync/delivery/delivery_limit.hpp"

#include "quarnsync/jobs/task.hpp"
#include "support/coroutine_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace asio = boost::asio;
using testing_support::run_coroutine;
using testing_support::until;

// A caller that takes a place and holds it until told to go.
struct Holder {
    // Empty until acquire() has returned; resetting it gives the place back.
    std::optional<DeliveryLimit::Slot> slot;
    bool cancelled = false;
};

// The coroutine frame keeps both references, so the limit and the holder must outlive the task.
asio::awaitable<void> take(DeliveryLimit& limit, Holder& holder) {
    try {
        holder.slot.emplace(co_await limit.acquire());
    } catch (...) {
        // A failure of another kind leaves the flag false and so does not pass for a cancelled
        // wait.
        holder.cancelled = is_cancellation_failure(std::current_exception());
    }
}

TEST(DeliveryLimit, PlacesGoToWaitersInTheOrderTheyAsked) {
    asio::io_context io;
    DeliveryLimit limit(2);
    // Sized in advance, because the tasks keep references to the elements and growth would move
    // them.
    std::vector<Holder> holders(4);
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        std::vector<Task> tasks;
        // Spawned tasks start in turn: the first two take the places.
        for (auto& holder : holders) tasks.push_back(Task::spawn(io.get_executor(), take(limit, holder)));
        co_await until([&] { return limit.waiting() == 2; });
        EXPECT_TRUE(holders[0].slot && holders[1].slot);
        EXPECT_EQ(limit.in_flight(), 2u);

        // Freeing the second place before the first shows that the queue decides who is next:
        // holder 2 gets it, and holder 3 goes on waiting.
        holders[1].slot.reset();
        co_await until([&] { return holders[2].slot.has_value(); });
        EXPECT_FALSE(holders[3].slot.has_value());
        EXPECT_EQ(limit.in_flight(), 2u);

        holders[0].slot.reset();
        co_await until([&] { return holders[3].slot.has_value(); });
        holders[2].slot.reset();
        holders[3].slot.reset();
        EXPECT_EQ(limit.in_flight(), 0u);
    }());
}

TEST(DeliveryLimit, CloseCutsEveryWaitShortAndRefusesLaterOnes) {
    asio::io_context io;
    DeliveryLimit limit(1);
    Holder held, first_waiter, second_waiter, late;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        // The single place must be taken before the others ask, so that both of them queue.
        const Task holding = Task::spawn(io.get_executor(), take(limit, held));
        co_await until([&] { return held.slot.has_value(); });
        const Task first = Task::spawn(io.get_executor(), take(limit, first_waiter));
        const Task second = Task::spawn(io.get_executor(), take(limit, second_waiter));
        co_await until([&] { return limit.waiting() == 2; });

        limit.close();
        co_await until([&] { return first_waiter.cancelled && second_waiter.cancelled; });
        EXPECT_EQ(limit.waiting(), 0u);
        // Awaited directly: acquire() fails at once after close(). If it queued instead, this line
        // would hang, as the place is still held.
        co_await take(limit, late);
        EXPECT_TRUE(late.cancelled);
        EXPECT_EQ(limit.in_flight(), 1u) << "the place held stays held";
        held.slot.reset();
        EXPECT_EQ(limit.in_flight(), 0u);
    }());
}

TEST(DeliveryLimit, CancelledWaiterLeavesTheQueueAndTheNextOneGetsThePlace) {
    asio::io_context io;
    DeliveryLimit limit(1);
    Holder held, cancelled, next;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        co_await take(limit, held);
        Task gone = Task::spawn(io.get_executor(), take(limit, cancelled));
        // Waiting for a count of 1 before the next spawn fixes the order of the queue, with the
        // caller to be cancelled in front.
        co_await until([&] { return limit.waiting() == 1; });
        const Task waiting = Task::spawn(io.get_executor(), take(limit, next));
        co_await until([&] { return limit.waiting() == 2; });

        gone.cancel();
        co_await until([&] { return cancelled.cancelled; });
        EXPECT_EQ(limit.waiting(), 1u);
        // If the cancelled caller were still at the front, the place freed here could go to it and
        // the next one would wait on.
        held.slot.reset();
        co_await until([&] { return next.slot.has_value(); });
        EXPECT_EQ(limit.in_flight(), 1u);
        next.slot.reset();
    }());
}

}  // namespace
}  // namespace quarnsync
