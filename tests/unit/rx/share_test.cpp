/*
 * Checks that many subscribers can use one upstream subscription, so work such as a fetch runs
 * once per emission. The first subscriber connects the upstream, the last one to leave releases
 * it, and a later one connects again. The tests count upstream observers and runs of a mapped
 * function to prove this.
 */
#include "rx/share.hpp"

#include "rx/combine.hpp"
#include "rx/sources.hpp"
#include "rx/subject.hpp"
#include "rx/transform.hpp"
#include "support/rx_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace rx {
namespace {

using testing_support::Recorder;

TEST(Share, UpstreamWorkRunsOncePerEmissionForAllSubscribersInOrder) {
    Subject<int> numbers;
    int runs = 0;
    auto shared = numbers.observable() | map([&](int v) {
                      ++runs;
                      return v * 2;
                  }) |
                  share();
    std::vector<std::string> seen;
    // The returned subscription is dropped here without ending it; leaving takes an explicit
    // dispose().
    shared.subscribe([&](int v) { seen.push_back("a" + std::to_string(v)); });
    shared.subscribe([&](int v) { seen.push_back("b" + std::to_string(v)); });
    EXPECT_EQ(numbers.observer_count(), 1u);

    numbers.on_next(1);
    numbers.on_next(2);
    // Two values for two subscribers give 2 runs; without share the map would run 4 times.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"a2", "b2", "a4", "b4"}));
}

TEST(Share, LastSubscriberLeavingReleasesTheUpstreamAndANewOneReconnects) {
    Subject<int> numbers;
    auto shared = numbers.observable() | share();
    auto first = shared.subscribe([](int) {});
    auto second = shared.subscribe([](int) {});
    first.dispose();
    EXPECT_EQ(numbers.observer_count(), 1u);
    second.dispose();
    EXPECT_EQ(numbers.observer_count(), 0u);

    Recorder<int> later;
    // The upstream was fully released above, so this subscription has to connect it anew for 5 to
    // arrive.
    later.subscribe(shared, nullptr);
    numbers.on_next(5);
    EXPECT_EQ(later.values, (std::vector<int>{5}));
}

class ShareOnLoop : public testing_support::LoopTest {};

// Like a model stream: an initial emission, then a shared fetch for every
// matching name. Both consumers are in place before the first emission, so
// the initial fetch runs once and reaches both.
TEST_F(ShareOnLoop, EveryConsumerGetsTheInitialEmissionWhichRunsOnce) {
    Subject<std::string> events;
    int fetches = 0;
    auto rows = events.observable() | start_with("Rights") |
                filter([](const std::string& name) { return name == "Rights"; }) |
                map([&](const std::string&) { return ++fetches; }) | share();
    Recorder<std::tuple<int, int>> seen;
    seen.subscribe(combine_latest(rows, rows | map([](int v) { return -v; })), scheduler);

    loop.run();
    // Stopped by the filter, so it causes no fetch.
    events.on_next("Codes");
    events.on_next("Rights");

    EXPECT_EQ(fetches, 2);
    using Row = std::tuple<int, int>;
    // The second fetch gives two rows. The new 2 reaches combine_latest directly first and pairs
    // with the old -1, then arrives through the map as -2. The first fetch gives only one row
    // because nothing is emitted until both sides have a value.
    EXPECT_EQ(seen.values, (std::vector<Row>{{1, -1}, {2, -1}, {2, -2}}));
    EXPECT_EQ(events.observer_count(), 1u);
}

}  // namespace
}  // namespace rx
