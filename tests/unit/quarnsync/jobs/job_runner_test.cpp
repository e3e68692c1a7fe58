/*
 * Exercises a runner that keeps jobs by key, replaces or stops them, and closes itself on stop().
 * A job is a function that starts its run plus an optional one that cancels it; the tests build
 * jobs from retry handlers, from a coroutine that fails when stopped, and from plain coroutines.
 * Scheduling returns before the job is registered, so the tests drive the io_context with io.run()
 * or await until(), and then read what the jobs recorded. The jobs refer to objects of the test,
 * which must therefore outlive the runs.
 */
#include "quarnsync/jobs/job_runner.hpp"

#include "quarnsync/jobs/retry_handler.hpp"
#include "support/coroutine_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing_support::run_coroutine;
using testing_support::until;

// A delivery-like job: a retry handler whose operation fails until told
// otherwise, so that it waits (with real, long waits) between attempts.
struct RetryJob {
    // A null answer makes each attempt throw, so the job stays in its retry waits; any other
    // answer is returned by the first attempt.
    explicit RetryJob(json::value answer = nullptr) : answer(std::move(answer)) {
        RetryOptions options;
        // Shared with the test, so that pending() == 1 shows the job waiting between attempts. The
        // member initializer has already created it when this body runs.
        options.sleeper = sleeper;
        // Leaves attempts to spare after the first failure, so a job that ends with one call was
        // stopped and did not run out of attempts.
        options.max_attempts = 5;
        // The operation captures this, so a RetryJob must stay at its address for as long as its
        // handler may run.
        handler = std::make_shared<RetryHandler>(RetryOperation::blocking("deliver",
                                                                          [this] {
                                                                              ++calls;
                                                                              // Without this-> the name would mean the
                                                                              // constructor's parameter, which is moved from and
                                                                              // not captured.
                                                                              if (this->answer.is_null())
                                                                                  throw std::runtime_error("down");
                                                                              return this->answer;
                                                                          }),
                                                 options);
    }

    // The job records what run yielded.
    JobRunner::Job job() {
        // The first function starts the run, the second asks the handler to cancel. Both are plain
        // lambdas that return a coroutine and are not coroutines themselves.
        return {[this] { return record_run(this); }, [this] { return handler->cancel(); }};
    }
    // A coroutine copies its parameters into its frame, so self stays valid even when the lambda
    // that made the call is gone.
    static asio::awaitable<void> record_run(RetryJob* self) {
        // A cancelled run yields null instead of throwing, so the line below is reached in that
        // case too.
        self->result = co_await self->handler->run();
        self->finished = true;
    }

    json::value answer;
    std::shared_ptr<Sleeper> sleeper = std::make_shared<Sleeper>();
    std::shared_ptr<RetryHandler> handler;
    int calls = 0;
    bool finished = false;
    // Differs from null on purpose: a null result then proves that the run was cancelled, not that
    // it has yet to end.
    json::value result = "unset";
};

// A job with a cancel of its own that ends its run with a failure.
struct FailingOnStop {
    // The latest possible time point keeps the timer from expiring, so only cancel() ends the
    // wait.
    explicit FailingOnStop(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}
    JobRunner::Job job() {
        return {[this] { return run(this); }, [this] { return cancel(this); }};
    }
    static asio::awaitable<void> run(FailingOnStop* self) {
        // as_tuple returns the error of the cancelled wait as a value. Without it the wait would
        // throw its own error, and the one below would not be reached.
        co_await self->gate.async_wait(asio::as_tuple(asio::use_awaitable));
        throw std::runtime_error("failed on stop");
    }
    static asio::awaitable<void> cancel(FailingOnStop* self) {
        // Opens the gate and returns without waiting; the failure comes out of run, not out of
        // cancel.
        self->gate.cancel();
        co_return;
    }
    asio::steady_timer gate;
};

class JobRunnerTest : public ::testing::Test {
protected:
    asio::io_context io;
    // Declared after io, whose executor it uses, and so destroyed before it.
    JobRunner runner{io.get_executor()};
};

TEST_F(JobRunnerTest, ScheduledRetryJobRunsAndItsEntryGoesAway) {
    RetryJob job("confirmed");
    runner.scheduleJob("10.0.0.1", job.job());
    EXPECT_FALSE(runner.has_job("10.0.0.1"));  // scheduling returns before anything happened
    io.run();
    EXPECT_TRUE(job.finished);
    EXPECT_EQ(job.result, json::value("confirmed"));
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, StartingJobUnderKeyWhoseJobWaitsStopsOldAndRunsNew) {
    RetryJob old_job;
    RetryJob new_job("confirmed");
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        runner.scheduleJob("host", old_job.job());
        // By now the first attempt has failed and the job is in its pause, so it is stopped while
        // waiting and not before its start.
        co_await until([&] { return old_job.sleeper->pending() == 1; });
        EXPECT_TRUE(runner.has_job("host"));
        co_await runner.startJob("host", new_job.job());
        // The old run ended as cancelled before the new job was registered.
        EXPECT_TRUE(old_job.finished);
        EXPECT_TRUE(old_job.result.is_null());
        EXPECT_TRUE(runner.has_job("host"));
        EXPECT_EQ(new_job.calls, 0);  // the new task starts on a later turn
        co_await runner.join();
    }());
    EXPECT_EQ(old_job.calls, 1);
    EXPECT_EQ(new_job.result, json::value("confirmed"));
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, TwoStartsForOneKeyLeaveOneJobRunning) {
    RetryJob old_job;
    RetryJob first("first");
    RetryJob second("second");
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        runner.scheduleJob("host", old_job.job());
        co_await until([&] { return old_job.sleeper->pending() == 1; });
        // Both starts are scheduled before either gets a turn, so they compete for a key that
        // old_job still holds.
        auto first_start = runner.scheduleJob("host", first.job());
        auto second_start = runner.scheduleJob("host", second.job());
        co_await first_start.wait();
        co_await second_start.wait();
        co_await runner.join();
    }());
    EXPECT_TRUE(old_job.result.is_null());
    // Leaves open which of the two wins. The sum of 1 says that one ran its operation once and the
    // other was stopped before reaching it.
    EXPECT_EQ(first.calls + second.calls, 1);
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, StoppingBeforeTheJobStartedNeverCallsItsOperation) {
    RetryJob job("confirmed");
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        co_await runner.startJob("host", job.job());
        // The job is registered, but its task has had no turn yet. The run still goes through to
        // its end, which is why finished is set and the result is null although the operation was
        // not called.
        co_await runner.stopJob("host");
    }());
    EXPECT_EQ(job.calls, 0);
    EXPECT_TRUE(job.finished);
    EXPECT_TRUE(job.result.is_null());
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, StoppingUnknownKeyDoesNothing) {
    RetryJob job;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        co_await runner.startJob("host", job.job());
        co_await until([&] { return job.sleeper->pending() == 1; });
        co_await runner.stopJob("other");
        // Waits for the scheduled cancellation to end, so that the checks below come after it has
        // had its effect, if any.
        co_await runner.scheduleJobCancellation("other").wait();
        EXPECT_TRUE(runner.has_job("host"));
        EXPECT_FALSE(job.handler->is_cancelled());
        EXPECT_EQ(job.sleeper->pending(), 1u);
        // Ends the waiting job, which refers to locals of this test.
        co_await runner.stop();
    }());
}

TEST_F(JobRunnerTest, ScheduledCancellationStopsWaitingJobLater) {
    RetryJob job;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        runner.scheduleJob("host", job.job());
        co_await until([&] { return job.sleeper->pending() == 1; });
        auto cancellation = runner.scheduleJobCancellation("host");
        EXPECT_FALSE(job.handler->is_cancelled());  // returned before stopping
        // The job has ended once this returns; scheduling the cancellation alone promises no more
        // than a later stop.
        co_await cancellation.wait();
    }());
    EXPECT_EQ(job.calls, 1);
    EXPECT_TRUE(job.result.is_null());
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, StopStopsEveryWaitingJobInTurn) {
    // Held by pointer, since the jobs capture the address of their RetryJob and a growing vector
    // would move its elements.
    std::vector<std::unique_ptr<RetryJob>> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(std::make_unique<RetryJob>());
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        runner.scheduleJob("a", jobs[0]->job());
        runner.scheduleJob("b", jobs[1]->job());
        runner.scheduleJob("c", jobs[2]->job());
        co_await until([&] {
            return std::all_of(jobs.begin(), jobs.end(), [](auto& job) { return job->sleeper->pending() == 1; });
        });
        co_await runner.stop();
    }());
    for (const auto& job : jobs) {
        EXPECT_EQ(job->calls, 1);
        EXPECT_TRUE(job->result.is_null());
    }
    EXPECT_EQ(runner.size(), 0u);
}

// Starts scheduled just before the stop (a dispatch pass during the orderly
// end) must not leave deliveries running behind it.
TEST_F(JobRunnerTest, StartsStillOnTheirWayWhenStopComesNeverRunTheirJobs) {
    RetryJob waiting;
    RetryJob replacement("confirmed");
    RetryJob fresh("confirmed");
    std::vector<Task> starts;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        runner.scheduleJob("a", waiting.job());
        co_await until([&] { return waiting.sleeper->pending() == 1; });
        // Two kinds of start are on their way: one for a key whose job is waiting and one for a
        // free key. stop() is called with no turn in between, so neither has registered its job.
        starts.push_back(runner.scheduleJob("a", replacement.job()));
        starts.push_back(runner.scheduleJob("b", fresh.job()));
        co_await runner.stop();
        // Lets both starts finish, so a count of 0 calls below means that they were refused and
        // not that they are still to come.
        for (const Task& start : starts) co_await start.wait();
        co_await runner.join();
    }());
    EXPECT_TRUE(waiting.result.is_null());
    EXPECT_EQ(replacement.calls, 0);
    EXPECT_EQ(fresh.calls, 0);
    EXPECT_EQ(runner.size(), 0u);
    EXPECT_TRUE(runner.closed());
}

TEST_F(JobRunnerTest, StopJobPassesOnFailureAndStopEndsThere) {
    FailingOnStop failing(io);
    RetryJob waiting;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        runner.scheduleJob("a", failing.job());
        runner.scheduleJob("b", waiting.job());
        // Both jobs must be registered, and the second in its pause, before stop() goes through
        // them.
        co_await until([&] { return runner.size() == 2 && waiting.sleeper->pending() == 1; });
        std::string failure;
        try {
            co_await runner.stop();
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, "failed on stop");
        // The failed job has lost its entry all the same, so stopping again does not meet its
        // failure a second time.
        EXPECT_FALSE(runner.has_job("a"));
        EXPECT_TRUE(runner.has_job("b"));  // the jobs after the failing one are not stopped
        // A second call takes up what the first left behind and stops "b", so stop() can be
        // repeated after a failure.
        co_await runner.stop();
    }());
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, PlainJobIsStoppedByCancellingItsTask) {
    asio::steady_timer forever(io, asio::steady_timer::time_point::max());
    bool started = false;
    auto plain = [&]() -> asio::awaitable<void> {
        started = true;
        // Here a cancelled wait throws out of the coroutine, which is how cancelling the task ends
        // this job.
        co_await forever.async_wait(asio::use_awaitable);
    };
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        // With an empty cancel function the runner has no way to ask the job to end and cancels
        // its task instead.
        co_await runner.startJob("host", JobRunner::Job{plain, {}});
        co_await until([&] { return started; });
        co_await runner.stopJob("host");
        EXPECT_EQ(runner.size(), 0u);
        // Also before its task has started.
        co_await runner.startJob("host", JobRunner::Job{plain, {}});
        co_await runner.stopJob("host");
    }());
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, FailureOfUnawaitedJobIsReportedOnStandardErrorAndLoopGoesOn) {
    std::ostringstream standard_error;
    // Redirects standard error into the local stream. The old buffer is put back before the
    // checks, since std::cerr must not keep pointing to a stream that is destroyed at the end of
    // the test.
    auto* const saved = std::cerr.rdbuf(standard_error.rdbuf());
    auto plain = []() -> asio::awaitable<void> {
        throw std::runtime_error("controller unreachable");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself and not the awaited run.
        co_return;
    };
    runner.scheduleJob("host", JobRunner::Job{plain, {}});
    RetryJob later("confirmed");
    // A second job under another key shows that the failure of the first does not end io.run().
    runner.scheduleJob("other", later.job());
    io.run();
    std::cerr.rdbuf(saved);

    // The whole text is compared, so the failure must be reported exactly once, with the type
    // written without its namespace.
    EXPECT_EQ(standard_error.str(), "Task exception was never retrieved: runtime_error: controller unreachable\n");
    EXPECT_EQ(later.result, json::value("confirmed"));
    EXPECT_EQ(runner.size(), 0u);
}

TEST_F(JobRunnerTest, JoinWaitsForJobsWithoutStoppingThem) {
    RetryJob job("confirmed");
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        co_await runner.join();  // nothing registered: returns at once
        co_await runner.startJob("host", job.job());
        co_await runner.join();
        EXPECT_TRUE(job.finished);
    }());
    EXPECT_EQ(job.result, json::value("confirmed"));
    // Shows that the run came to its own end and that join() did not cancel it.
    EXPECT_FALSE(job.handler->is_cancelled());
}

TEST_F(JobRunnerTest, RetryHandlerObjectCanBeGivenAsJob) {
    int calls = 0;
    auto handler = std::make_shared<RetryHandler>(RetryOperation::blocking("deliver", [&] {
        ++calls;
        // This value is null, and for the handler a null answer is still a success: the operation
        // is called once and not retried.
        return json::value();
    }));
    runner.scheduleJob("host", JobRunner::Job::of(handler));
    io.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(runner.size(), 0u);
}

}  // namespace
}  // namespace quarnsync
