/*
 * Feeds names into a subject and checks how event_stream batches them: a batch closes once no name
 * has arrived for the idle time, then yields each distinct name once, in order of first arrival.
 * Each test subscribes first and schedules its pushes as loop callbacks, so nothing arrives until
 * loop.run(), and the collected values are complete when it returns.
 */
#include "quarnsync/pipeline/event_stream.hpp"

#include "quarnsync/service/log.hpp"
#include "rx/subject.hpp"
#include "support/rx_loop.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class EventStream : public testing_support::LoopTest {
protected:
    // The idle time counts from the last name's arrival, taken before it is
    // pushed: the push returns after the timer is armed.
    void push_burst(const Names& burst) {
        for (const auto& name : burst) {
            last_push = Clock::now();
            changes.on_next(name);
        }
    }

    rx::Subject<std::string> changes;
    testing_support::Recorder<std::string> seen;
    Clock::time_point last_push;
};

TEST_F(EventStream, BurstYieldsEachDistinctNameOnceAfterTheIdleTime) {
    seen.subscribe(event_stream(changes, 100ms), scheduler);
    at(0ms, [&] { push_burst({"Rights", "Rights"}); });
    // Well inside the idle time: restarts it.
    at(30ms, [&] { push_burst({"Codes", "Rights"}); });
    loop.run();

    EXPECT_EQ(seen.values, (Names{"Rights", "Codes"}));
    // The first value must come 100 ms after the second burst. A timer still counting from the
    // burst at 0 ms would fire about 70 ms after it and fail here.
    EXPECT_GE(seen.times.at(0) - last_push, 100ms);
}

TEST_F(EventStream, NamesFurtherApartThanTheIdleTimeFormSeparateBatches) {
    seen.subscribe(event_stream(changes, 20ms), scheduler);
    at(0ms, [&] { push_burst({"Rights", "Codes"}); });
    // 300 ms is far beyond the 20 ms idle time, so the first batch has closed. "Rights" comes out
    // again because names are distinct only within a batch.
    at(300ms, [&] { push_burst({"Rights", "Media", "Rights"}); });
    loop.run();
    EXPECT_EQ(seen.values, (Names{"Rights", "Codes", "Rights", "Media"}));
}

TEST_F(EventStream, ZeroIdleTimeClosesTheBatchInALaterLoopTurn) {
    seen.subscribe(event_stream(changes, 0s), scheduler);
    boost::asio::post(loop, [&] {
        push_burst({"Rights", "Rights"});
        // Still inside the pushing callback: even an idle time of 0 must not emit during a push,
        // or the second "Rights" would miss the batch.
        EXPECT_TRUE(seen.values.empty());
    });
    loop.run();
    EXPECT_EQ(seen.values, (Names{"Rights"}));
}

TEST_F(EventStream, BatchIsEmittedWithinOneLoopCallback) {
    Names events;
    event_stream(changes, 10ms).subscribe(
        [&](const std::string& name) {
            if (events.empty()) {
                // Posted once, at the first name, this marker waits behind the callback now
                // running. It ends up last only if all three names are emitted before that
                // callback returns.
                boost::asio::post(loop, [&] { events.push_back("next callback"); });
            }
            events.push_back(name);
        },
        {}, scheduler);
    at(0ms, [&] { push_burst({"Rights", "Codes", "Media"}); });
    loop.run();
    EXPECT_EQ(events, (Names{"Rights", "Codes", "Media", "next callback"}));
}

TEST_F(EventStream, EverySubscriptionRunsItsOwnBatchingAndLeavesTheSubjectOnRelease) {
    auto events = event_stream(changes, 10ms);
    testing_support::Recorder<std::string> other;
    auto first = seen.subscribe(events, scheduler);
    auto second = other.subscribe(events, scheduler);
    // Each batching listens twice: as the buffer's source and through the idle timer.
    EXPECT_EQ(changes.observer_count(), 4u);

    at(0ms, [&] { push_burst({"Rights"}); });
    loop.run();
    EXPECT_EQ(seen.values, (Names{"Rights"}));
    EXPECT_EQ(other.values, (Names{"Rights"}));

    first.dispose();
    second.dispose();
    EXPECT_EQ(changes.observer_count(), 0u);
}

TEST_F(EventStream, DebugSubscribersLogReceivedAndProcessedNames) {
    std::ostringstream sink;
    log::set_sink(sink);
    log::set_level(log::Level::DEBUG);
    log_received(changes, scheduler);
    log_processing(event_stream(changes, 10ms), scheduler);

    at(0ms, [&] { push_burst({"Rights", "Rights", "Unknown"}); });
    loop.run();
    // The sink is a local stream, so the log goes back to std::cerr before the stream is
    // destroyed.
    log::set_sink(std::cerr);
    log::set_level(log::Level::WARNING);

    // Three names received, duplicate included, but two processed, since only the second logger
    // sits behind the batching.
    EXPECT_EQ(sink.str(),
              "Data received: 'Rights'\nData received: 'Rights'\nData received: 'Unknown'\n"
              "Data processing: 'Rights'\nData processing: 'Unknown'\n");
}

}  // namespace
}  // namespace quarnsync
