/*
 * Checks that sources created from fixed values emit from the loop and not during subscribe, and
 * how their work is split into callbacks. Subscribing queues the work on the scheduler, and
 * running the loop, wholly or one callback at a time, carries it out. A release before that
 * cancels it, and subscribing without a scheduler throws.
 */
#include "rx/sources.hpp"

#include "rx/subject.hpp"
#include "support/rx_loop.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rx {
namespace {

using testing_support::Recorder;

class Sources : public testing_support::LoopTest {};

TEST_F(Sources, JustEmitsOnceInALoopCallbackThenCompletes) {
    Recorder<std::string> seen;
    seen.subscribe(just(std::string("AccessPointFunction")), scheduler);
    EXPECT_TRUE(seen.values.empty());

    loop.run();
    EXPECT_EQ(seen.values, (std::vector<std::string>{"AccessPointFunction"}));
    EXPECT_EQ(seen.completions, 1);
}

TEST_F(Sources, FromIterableEmitsEveryItemWithinOneCallback) {
    std::vector<std::string> events;
    from_iterable(std::vector<std::string>{"Rights", "Codes", "Media"})
        .subscribe(
            [&](const std::string& name) {
                // The marker is posted at the first item only. If each item had its own callback,
                // the marker would land between "Rights" and "Codes"; it comes last, even after
                // the completion.
                if (events.empty()) {
                    // Queued behind the callback that is emitting.
                    boost::asio::post(loop, [&] { events.push_back("next callback"); });
                }
                events.push_back(name);
            },
            {}, [&] { events.push_back("completed"); }, scheduler);
    EXPECT_TRUE(events.empty());

    loop.run();
    EXPECT_EQ(events, (std::vector<std::string>{"Rights", "Codes", "Media", "completed",
                                                "next callback"}));
}

TEST_F(Sources, StartWithEmitsFirstThenSubscribesTheSourceInALaterCallback) {
    Subject<std::string> names;
    Recorder<std::string> seen;
    seen.subscribe(names.observable() | start_with("Rights"), scheduler);
    EXPECT_TRUE(seen.values.empty());

    // Runs a single callback, which emits the start value but does not yet subscribe to the
    // subject.
    loop.run_one();
    EXPECT_EQ(seen.values, (std::vector<std::string>{"Rights"}));
    EXPECT_EQ(names.observer_count(), 0u);
    // Lost, because nothing observes the subject between the two callbacks.
    names.on_next("missed");

    loop.run_one();
    EXPECT_EQ(names.observer_count(), 1u);
    names.on_next("Codes");
    EXPECT_EQ(seen.values, (std::vector<std::string>{"Rights", "Codes"}));
}

TEST_F(Sources, ReleaseBeforeTheLoopRunsCancelsEmissions) {
    Subject<int> numbers;
    Recorder<int> seen;
    seen.subscribe(numbers.observable() | start_with(0), scheduler).dispose();
    seen.subscribe(just(1), scheduler).dispose();
    loop.run();
    EXPECT_TRUE(seen.values.empty());
    // The release also cancels the queued step that would have subscribed to the subject.
    EXPECT_EQ(numbers.observer_count(), 0u);
}

// A plain test without the loop fixture: the exception comes from the subscribe call itself.
TEST(SourcesWithoutScheduler, SubscribeFailsWhenNoSchedulerIsGiven) {
    EXPECT_THROW(just(1).subscribe([](int) {}), std::logic_error);
}

}  // namespace
}  // namespace rx
