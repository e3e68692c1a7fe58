/*
 * Checks how several streams merge into rows and how one stream is cut into batches by another.
 * Most tests push into Subjects by hand and compare what a Recorder collected, with no scheduler
 * because a Subject delivers inside the push. The nine-stream test uses just sources instead,
 * which emit from the loop and so need a scheduler and a run.
 */
#include "rx/combine.hpp"

#include "rx/sources.hpp"
#include "rx/subject.hpp"
#include "support/rx_loop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace rx {
namespace {

using testing_support::Recorder;
using testing_support::what;

TEST(CombineLatest, WaitsForEverySourceThenEmitsOnEachEmissionInSourceOrder) {
    Subject<int> numbers;
    Subject<std::string> names;
    Recorder<std::tuple<int, std::string>> seen;
    seen.subscribe(combine_latest(numbers.observable(), names.observable()), nullptr);

    numbers.on_next(1);
    // Replaces the 1 before names has a value, so the first row is {2, "a"} and 1 never shows up.
    numbers.on_next(2);
    EXPECT_TRUE(seen.values.empty());
    names.on_next("a");
    numbers.on_next(3);
    names.on_next("b");

    using Row = std::tuple<int, std::string>;
    EXPECT_EQ(seen.values, (std::vector<Row>{{2, "a"}, {3, "a"}, {3, "b"}}));
}

TEST(CombineLatest, CompletedSourceKeepsItsLastValue) {
    Subject<int> numbers;
    Subject<int> others;
    Recorder<std::tuple<int, int>> seen;
    seen.subscribe(combine_latest(numbers.observable(), others.observable()), nullptr);
    numbers.on_next(1);
    // Completion of one source neither ends the result nor forgets its value: 1 is still paired
    // with 7 and then 8. The result completes when the other source does.
    numbers.on_completed();
    others.on_next(7);
    others.on_next(8);
    EXPECT_EQ(seen.values, (std::vector<std::tuple<int, int>>{{1, 7}, {1, 8}}));
    EXPECT_EQ(seen.completions, 0);
    others.on_completed();
    EXPECT_EQ(seen.completions, 1);
}

TEST(CombineLatest, ErrorOfAnySourcePassesAtOnceAndReleasesEverySource) {
    Subject<int> numbers;
    Subject<int> others;
    Recorder<std::tuple<int, int>> seen;
    seen.subscribe(combine_latest(numbers.observable(), others.observable()), nullptr);
    others.on_error(std::make_exception_ptr(std::runtime_error("fetch failed")));
    // Pushed after the error, when numbers has no observer left, so it reaches nobody.
    numbers.on_next(1);
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(what(seen.errors[0]), "fetch failed");
    EXPECT_EQ(numbers.observer_count(), 0u);
}

class CombineLatestOnLoop : public testing_support::LoopTest {};

TEST_F(CombineLatestOnLoop, CombinesNineStreamsOfDifferentTypes) {
    using Nine = std::tuple<int, std::string, double, int, int, int, int, int, std::string>;
    Recorder<Nine> seen;
    seen.subscribe(combine_latest(just(1), just(std::string("two")), just(3.5), just(4), just(5),
                                  just(6), just(7), just(8), just(std::string("nine"))),
                   scheduler);
    // Each source emits once and a row needs all nine values, so exactly one row can appear.
    loop.run();
    EXPECT_EQ(seen.values, (std::vector<Nine>{{1, "two", 3.5, 4, 5, 6, 7, 8, "nine"}}));
    EXPECT_EQ(seen.completions, 1);
}

TEST(Buffer, EmitsTheValuesCollectedSinceThePreviousBoundaryEmission) {
    Subject<int> numbers;
    Subject<bool> boundary;
    Recorder<std::vector<int>> seen;
    seen.subscribe(numbers.observable() | buffer(boundary.observable()), nullptr);

    numbers.on_next(1);
    numbers.on_next(1);
    numbers.on_next(2);
    boundary.on_next(true);
    // Nothing was collected since the previous boundary, so this one emits an empty vector instead
    // of being skipped.
    boundary.on_next(true);
    numbers.on_next(3);
    boundary.on_next(true);

    EXPECT_EQ(seen.values, (std::vector<std::vector<int>>{{1, 1, 2}, {}, {3}}));
}

TEST(Buffer, CollectsAValueBeforeABoundaryOnTheSameSubjectReacts) {
    Subject<int> numbers;
    Recorder<std::vector<int>> seen;
    // The same subject is both source and boundary, and it delivers in subscription order. The
    // buffer therefore has to subscribe to its source before its boundary; the other way round,
    // pushing 1 and 2 would give {} and {1} instead of {1} and {2}.
    seen.subscribe(numbers.observable() | buffer(numbers.observable()), nullptr);
    numbers.on_next(1);
    numbers.on_next(2);
    EXPECT_EQ(seen.values, (std::vector<std::vector<int>>{{1}, {2}}));
}

}  // namespace
}  // namespace rx
