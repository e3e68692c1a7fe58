/*
 * Pushes values by hand through operator chains on a Subject and checks what reaches the
 * subscriber: values, errors and completions, and whether the source still has an observer. The
 * chains without a scheduler run inside on_next, so their results can be checked as soon as it
 * returns. The flat_map test on the FlatMap fixture subscribes with a scheduler instead and has to
 * run the loop before it looks at the result.
 */
#include "rx/transform.hpp"

#include "rx/sources.hpp"
#include "rx/subject.hpp"
#include "support/rx_loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace rx {
namespace {

using testing_support::Recorder;
using testing_support::what;

// Throws for exactly one input and hands back every other, so the table below can use it as a
// mapping function and, compared with 0, as a predicate.
int fails_on_three(int v) {
    if (v == 3) {
        throw std::runtime_error("bad value 3");
    }
    return v;
}

TEST(Transform, FilterMapAndStarmapWorkWithinThePush) {
    Subject<int> numbers;
    Recorder<std::string> seen;
    auto texts = numbers.observable() | filter([](int v) { return v % 2 == 1; }) |
                 map([](int v) { return std::make_tuple(v, std::string("x")); }) |
                 starmap([](int v, const std::string& s) { return s + std::to_string(v); });
    seen.subscribe(texts, nullptr);

    // 1 passes the filter, becomes the tuple (1, "x") and then "x1"; 2 is dropped before map; 3
    // ends as "x3".
    for (int v : {1, 2, 3}) {
        numbers.on_next(v);
    }
    EXPECT_EQ(seen.values, (std::vector<std::string>{"x1", "x3"}));
}

// Each operator's own function failing: the error reaches the subscriber once
// and the subscription lets go of the source.
TEST(Transform, FailureOfTheOperatorsFunctionBecomesTheStreamsError) {
    using Operator = std::function<Observable<int>(const Observable<int>&)>;
    const std::vector<std::pair<std::string, Operator>> cases = {
        {"filter", [](const Observable<int>& s) {
             return s | filter([](int v) { return fails_on_three(v) > 0; });
         }},
        {"map", [](const Observable<int>& s) { return s | map(fails_on_three); }},
        {"starmap", [](const Observable<int>& s) {
             // starmap spreads a tuple over its function's arguments, so each int is first wrapped
             // in a tuple of one.
             return s | map([](int v) { return std::make_tuple(v); }) | starmap(fails_on_three);
         }},
        {"flat_map", [](const Observable<int>& s) {
             return s | flat_map([s](int v) { fails_on_three(v); return s; });
         }},
    };
    for (const auto& [name, apply] : cases) {
        SCOPED_TRACE(name);
        Subject<int> numbers;
        Recorder<int> seen;
        seen.subscribe(apply(numbers.observable()), nullptr);
        numbers.on_next(3);
        // 4 would pass fails_on_three, so the checks below also show that nothing more arrives
        // after the error.
        numbers.on_next(4);
        // Has to be an ASSERT, because the next line reads errors[0].
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_EQ(what(seen.errors[0]), "bad value 3");
        EXPECT_EQ(numbers.observer_count(), 0u);
    }
}

TEST(Transform, FailureFurtherDownIsNotCaughtAndTheStreamGoesOn) {
    Subject<int> numbers;
    std::vector<int> seen;
    int errors = 0;
    (numbers.observable() | map([](int v) { return v * 10; }) | filter([](int) { return true; }))
        .subscribe(
            [&](int v) {
                // Matches the mapped value of the first push, 1 * 10; the second push gives 20 and
                // is stored.
                if (v == 10) {
                    throw std::runtime_error("subscriber failed");
                }
                seen.push_back(v);
            },
            [&](std::exception_ptr) { ++errors; });

    // The subscriber's exception travels back through filter and map to whoever called on_next,
    // not into the error callback.
    EXPECT_THROW(numbers.on_next(1), std::runtime_error);
    numbers.on_next(2);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(seen, (std::vector<int>{20}));
}

TEST(Transform, DistinctDropsRepeatsSeenByTheSameSubscription) {
    Subject<std::string> names;
    Recorder<std::string> first;
    first.subscribe(names.observable() | distinct(), nullptr);
    names.on_next("Rights");
    // Subscribes after the first "Rights" has gone by. It still receives the next one, which the
    // first subscription drops as a repeat, so the two must not share what they have seen.
    Recorder<std::string> second;
    second.subscribe(names.observable() | distinct(), nullptr);
    for (const char* name : {"Rights", "Codes", "Rights"}) {
        names.on_next(name);
    }
    EXPECT_EQ(first.values, (std::vector<std::string>{"Rights", "Codes"}));
    EXPECT_EQ(second.values, (std::vector<std::string>{"Rights", "Codes"}));
}

class FlatMap : public testing_support::LoopTest {};

TEST_F(FlatMap, PassesOnInnerValuesAndCompletesAfterSourceAndEveryInner) {
    Recorder<int> seen;
    auto stream = from_iterable(std::vector<int>{1, 2}) |
                  flat_map([](int v) { return from_iterable(std::vector<int>{v, v * 10}); });
    seen.subscribe(stream, scheduler);
    loop.run();
    // The order expects the inner values of 1 (1, 10) ahead of those of 2 (2, 20).
    EXPECT_EQ(seen.values, (std::vector<int>{1, 10, 2, 20}));
    EXPECT_EQ(seen.completions, 1);
}

}  // namespace
}  // namespace rx
