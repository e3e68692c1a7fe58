/*
 * Checks that scheduled actions run from the loop and not from the scheduling call, in order, and
 * that they can be released before they run. It also covers the two ways a throwing action can
 * end: escaping from loop.run(), or going to a handler given to the scheduler while the loop
 * carries on.
 */
#include "rx/scheduler.hpp"

#include "support/rx_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rx {
namespace {

using namespace std::chrono_literals;
using testing_support::what;

class LoopSchedulerTest : public testing_support::LoopTest {};

TEST_F(LoopSchedulerTest, ActionsRunOnTheLoopInOrderNeverWithinTheCall) {
    std::vector<std::string> runs;
    scheduler->schedule([&] { runs.push_back("first"); });
    scheduler->schedule_after(0s, [&] { runs.push_back("zero delay"); });
    // A negative delay counts as already due. It keeps its place in the queue, behind the zero
    // delay and ahead of "last".
    scheduler->schedule_after(-1s, [&] { runs.push_back("negative delay"); });
    scheduler->schedule([&] { runs.push_back("last"); });
    EXPECT_TRUE(runs.empty());

    loop.run();

    EXPECT_EQ(runs, (std::vector<std::string>{"first", "zero delay", "negative delay", "last"}));
}

TEST_F(LoopSchedulerTest, ReleasedActionsDoNotRun) {
    int runs = 0;
    scheduler->schedule([&] { ++runs; }).dispose();
    scheduler->schedule_after(0s, [&] { ++runs; }).dispose();
    scheduler->schedule_after(10ms, [&] { ++runs; }).dispose();
    // Released by an earlier timer when both were already due together, so
    // that the later one's handler was queued as expired before the release.
    Subscription late;
    // Captures late by reference, so it may be assigned on the next line; the loop has not started
    // yet.
    scheduler->schedule_after(1ms, [&] { late.dispose(); });
    late = scheduler->schedule_after(2ms, [&] { ++runs; });
    // Makes both timers overdue before the loop starts, so their handlers are queued in the same
    // turn.
    std::this_thread::sleep_for(30ms);
    loop.run();
    EXPECT_EQ(runs, 0);
}

TEST_F(LoopSchedulerTest, TimedActionRunsNoEarlierThanItsDelayAndInDueOrder) {
    std::vector<std::string> runs;
    const auto start = Clock::now();
    Clock::time_point ran_at;
    scheduler->schedule_after(80ms, [&] {
        runs.push_back("later");
        ran_at = Clock::now();
    });
    // Scheduled second but due first, 40ms against 80ms, so the due time decides and not the order
    // of the calls.
    scheduler->schedule_after(40ms, [&] { runs.push_back("sooner"); });
    loop.run();
    EXPECT_EQ(runs, (std::vector<std::string>{"sooner", "later"}));
    EXPECT_GE(ran_at - start, 80ms);
}

TEST_F(LoopSchedulerTest, FailureEscapesRunAndTheLoopCanRunAgain) {
    bool after = false;
    scheduler->schedule([] { throw std::runtime_error("subscriber failed"); });
    scheduler->schedule([&] { after = true; });

    EXPECT_THROW(loop.run(), std::runtime_error);
    EXPECT_FALSE(after);
    // No restart() is needed: the exception left the loop unstopped with the second action still
    // queued.
    loop.run();
    EXPECT_TRUE(after);
}

TEST_F(LoopSchedulerTest, FailureHandlerReportsAndTheLoopGoesOn) {
    std::vector<std::string> reported;
    // With a handler, failures of immediate and timed actions are both caught by the scheduler, so
    // the single run() below returns normally and reaches the last timer.
    auto reporting = std::make_shared<LoopScheduler>(
        loop, [&](std::exception_ptr failure) { reported.push_back(what(failure)); });
    bool after = false;
    reporting->schedule([] { throw std::runtime_error("now"); });
    reporting->schedule_after(5ms, [] { throw std::runtime_error("timed"); });
    reporting->schedule_after(10ms, [&] { after = true; });

    loop.run();

    EXPECT_EQ(reported, (std::vector<std::string>{"now", "timed"}));
    EXPECT_TRUE(after);
}

}  // namespace
}  // namespace rx
