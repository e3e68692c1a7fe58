#include "rx/settle.hpp"

#include "rx/combine.hpp"
#include "rx/subject.hpp"
#include "support/rx_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace rx {
namespace {

using testing_support::Recorder;
using testing_support::what;

class Settle : public testing_support::LoopTest {};

// Two sources that change together reach a join one after another: the join
// fails on the mixed pair in between, and the failure is dropped because the
// pair after it succeeds within the same turn.
TEST_F(Settle, FailureMadeGoodWithinTheTurnIsDropped) {
    Subject<int> left;
    Subject<int> right;
    Recorder<int> seen;
    auto joined = combine_latest(left.observable(), right.observable()) | starmap_settled([](int a, int b) {
                      if (a != b) throw std::runtime_error("mismatch");
                      return a;
                  });
    const Subscription subscription = seen.subscribe(joined, scheduler);
    at(std::chrono::milliseconds(0), [&] {
        left.on_next(1);
        right.on_next(1);
        left.on_next(2);
        right.on_next(2);
    });
    loop.run();
    EXPECT_EQ(seen.values, (std::vector<int>{1, 2}));
    EXPECT_TRUE(seen.errors.empty());
    subscription.dispose();
}

// A failure still standing when the turn ends is the stream's error, once,
// and the subscription lets go of its source.
TEST_F(Settle, FailureStandingAtTheEndOfTheTurnIsTheStreamsErrorOnce) {
    Subject<int> numbers;
    Recorder<int> seen;
    auto checked = numbers.observable() | map_settled([](int v) {
                       if (v > 2) throw std::runtime_error("too big: " + std::to_string(v));
                       return v;
                   });
    const Subscription subscription = seen.subscribe(checked, scheduler);
    at(std::chrono::milliseconds(0), [&] {
        numbers.on_next(1);
        numbers.on_next(3);
        numbers.on_next(4);
        // Not yet: a later value might still make it good.
        EXPECT_TRUE(seen.errors.empty());
    });
    loop.run();
    EXPECT_EQ(seen.values, (std::vector<int>{1}));
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(what(seen.errors[0]), "too big: 4");
    EXPECT_TRUE(subscription.is_disposed());
    numbers.on_next(1);
    EXPECT_EQ(seen.values.size(), 1u);
}

}  // namespace
}  // namespace rx
