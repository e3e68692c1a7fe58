#include "rx/debounce.hpp"

#include "rx/subject.hpp"
#include "support/rx_loop.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace rx {
namespace {

using namespace std::chrono_literals;
using testing_support::Recorder;

class Debounce : public testing_support::LoopTest {
protected:
    Subject<std::string> names;
    Recorder<std::string> seen;
};

TEST_F(Debounce, EmitsOnlyTheLastValueOfABurstAfterTheQuietTime) {
    seen.subscribe(names.observable() | debounce(50ms), scheduler);
    // The quiet time counts from the value's arrival: the push returns after
    // the timer is armed, by as much as the thread is held up in between.
    Clock::time_point arrived;
    at(0ms, [&] {
        names.on_next("Rights");
        arrived = Clock::now();
        names.on_next("Codes");
    });
    loop.run();
    EXPECT_EQ(seen.values, (std::vector<std::string>{"Codes"}));
    EXPECT_GE(seen.times.at(0) - arrived, 50ms);
}

// The second value comes long before the first one's timer is due (timers
// run in due order however late the loop is), so it always restarts it.
TEST_F(Debounce, EachNewValueRestartsTheTimerAndDiscardsTheWaitingOne) {
    seen.subscribe(names.observable() | debounce(300ms), scheduler);
    Clock::time_point second_pushed;
    at(0ms, [&] { names.on_next("Rights"); });
    at(100ms, [&] {
        second_pushed = Clock::now();
        names.on_next("Codes");
    });
    loop.run();
    EXPECT_EQ(seen.values, (std::vector<std::string>{"Codes"}));
    EXPECT_GE(seen.times.at(0) - second_pushed, 300ms);
}

TEST_F(Debounce, ValuesFurtherApartThanTheQuietTimeAreAllEmitted) {
    seen.subscribe(names.observable() | debounce(20ms), scheduler);
    at(0ms, [&] { names.on_next("Rights"); });
    at(200ms, [&] { names.on_next("Rights"); });
    loop.run();
    // Equal values are not merged; debounce looks at the time between them, not at their content.
    EXPECT_EQ(seen.values, (std::vector<std::string>{"Rights", "Rights"}));
}

TEST_F(Debounce, ZeroQuietTimeEmitsInTheNextLoopTurn) {
    std::vector<std::string> events;
    auto debounced = names.observable() | debounce(0s);
    debounced.subscribe([&](const std::string& v) { events.push_back(v); }, {}, scheduler);
    boost::asio::post(loop, [&] {
        names.on_next("Rights");
        // Recorded before the value, which shows that even a zero delay goes through the loop and
        // not through the push.
        events.push_back("pushed");
    });
    loop.run();
    EXPECT_EQ(events, (std::vector<std::string>{"pushed", "Rights"}));
}

TEST_F(Debounce, ErrorPassesAtOnceAndDropsTheWaitingValue) {
    seen.subscribe(names.observable() | debounce(10ms), scheduler);
    names.on_next("Rights");
    names.on_error(std::make_exception_ptr(std::runtime_error("down")));
    // Checked before the loop runs, so the error cannot have waited for the timer.
    EXPECT_EQ(seen.errors.size(), 1u);
    loop.run();
    EXPECT_TRUE(seen.values.empty());
}

TEST_F(Debounce, ReleaseDropsThePendingTimer) {
    auto subscription = seen.subscribe(names.observable() | debounce(10ms), scheduler);
    names.on_next("Rights");
    subscription.dispose();
    loop.run();
    EXPECT_TRUE(seen.values.empty());
    // The release also reaches upstream and removes the observer from the subject.
    EXPECT_EQ(names.observer_count(), 0u);
}

TEST_F(Debounce, CompletionEmitsTheWaitingValueFirst) {
    seen.subscribe(names.observable() | debounce(10s), scheduler);
    names.on_next("Rights");
    names.on_completed();
    // The loop has not run yet, so the completion itself delivers the value, not the 10s timer.
    EXPECT_EQ(seen.values, (std::vector<std::string>{"Rights"}));
    EXPECT_EQ(seen.completions, 1);
    loop.run();
}

}  // namespace
}  // namespace rx
