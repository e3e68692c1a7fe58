/*
 * Checks the loop that runs an operation until it succeeds, its attempts are used up, a predicate
 * declines a retry or it is cancelled. Blocking operations count their calls and fail on demand,
 * and asynchronous ones wait at a gate or a timer that the test controls. A Sleeper shortens the
 * waits, so the tests read the planned waits from the debug log instead of measuring time. The log
 * sink is global to the process, and the fixture redirects it for the length of each test.
 */
#include "quarnsync/jobs/retry_handler.hpp"

#include "quarnsync/service/failure.hpp"
#include "quarnsync/jobs/task.hpp"
#include "quarnsync/service/log.hpp"
#include "support/coroutine_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing_support::run_coroutine;
using testing_support::until;

// The handler logs the name of the failure's type, so the expected log lines depend on the name of
// this class.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Waits of 16 seconds pass in 1.6 ms.
constexpr double fast = 1e-4;

// Collects the debug lines of the service log for one test.
class DebugLines {
public:
    // The sink and the level belong to the whole process, so two objects of this class must not be
    // alive at once. The level has to be DEBUG for the lines to arrive.
    DebugLines() {
        log::set_sink(_sink);
        log::set_level(log::Level::DEBUG);
    }
    // The log would otherwise go on writing to a stream that is about to be destroyed.
    ~DebugLines() {
        log::set_sink(std::cerr);
        log::set_level(log::Level::WARNING);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream text(_sink.str());
        for (std::string line; std::getline(text, line);) result.push_back(line);
        return result;
    }
    std::vector<std::string> lines_starting(std::string_view start) const {
        std::vector<std::string> result;
        // The temporary vector lives until the loop ends, and the matching lines are copied out of
        // it.
        for (auto& line : lines())
            if (line.starts_with(start)) result.push_back(line);
        return result;
    }

private:
    std::ostringstream _sink;
};

// A blocking operation that fails with "E<call>" until call `succeed_at`, then yields "ok".
struct Flaky {
    int succeed_at = 0;  // 0: never
    int calls = 0;
    json::value operator()() {
        // Counted before the comparison, so the first call is number 1 and a succeed_at of 0 can
        // never match. With succeed_at 3 the calls give E1, E2 and then "ok", and a fourth call
        // would fail again.
        ++calls;
        if (calls != succeed_at) throw ServerError("E" + std::to_string(calls));
        return "ok";
    }
};

RetryOperation flaky_operation(Flaky& flaky) {
    // Captured by reference, so that the test sees the calls counted. The Flaky therefore has to
    // outlive the handler.
    return RetryOperation::blocking("op", [&flaky] { return flaky(); });
}

std::string text_of(const std::exception_ptr& failure) { return failure_message(failure); }

class RetryHandlerTest : public ::testing::Test {
protected:
    // Only the sleeper differs from the defaults. Each call makes a new one, so handlers share no
    // waits.
    RetryOptions fast_options() {
        RetryOptions options;
        options.sleeper = std::make_shared<Sleeper>(fast);
        return options;
    }

    asio::io_context io;
    DebugLines debug;
    Flaky flaky;
};

struct WaitCase {
    std::string name;
    double delay;
    RetryStrategy strategy;
    // One entry fewer than the attempts, because no wait follows the last attempt.
    std::vector<std::string> waits;  // as the "Retrying" lines show them
};

// The parameter is added through the interface alone, since the fixture already is a GoogleTest
// test.
class RetryHandlerWaits : public RetryHandlerTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(RetryHandlerWaits, WaitBeforeEachFurtherAttemptFollowsTheRule) {
    auto options = fast_options();
    options.delay = GetParam().delay;
    options.strategy = GetParam().strategy;
    options.max_attempts = 5;
    RetryHandler handler(flaky_operation(flaky), options);

    EXPECT_THROW(run_coroutine(io, handler.run()), MaxAttemptsError);

    std::vector<std::string> expected;
    // The log shows the planned seconds, not the shortened ones, so the rule can be checked in
    // full.
    for (const auto& wait : GetParam().waits) expected.push_back("Retrying op after " + wait + " seconds");
    EXPECT_EQ(debug.lines_starting("Retrying"), expected);
    EXPECT_EQ(flaky.calls, 5);
}

// Five attempts have four waits between them. The list 1, 5 gives 1, 5, 5, 5, while the list of
// five entries never reaches its 9. The function receives the number of attempts made so far, 1 to
// 4, and yields 1.5 to 6.
INSTANTIATE_TEST_SUITE_P(
    Rules, RetryHandlerWaits,
    ::testing::Values(
        WaitCase{"PowersOfDefaultDelay", 2.0, {}, {"2.0", "4.0", "8.0", "16.0"}},
        // A power of the delay, not the delay times a power of two.
        WaitCase{"PowersOfOtherDelay", 3.0, {}, {"3.0", "9.0", "27.0", "81.0"}},
        WaitCase{"SequenceRepeatsItsLastEntry", 2.0, std::vector<double>{1, 5}, {"1.0", "5.0", "5.0", "5.0"}},
        WaitCase{"SequenceLongerThanNeeded", 2.0, std::vector<double>{0.5, 0.25, 3, 7, 9}, {"0.5", "0.25", "3.0", "7.0"}},
        WaitCase{"FunctionOfAttemptsMade", 2.0, std::function<double(int)>([](int n) { return n * 1.5; }),
                 {"1.5", "3.0", "4.5", "6.0"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(RetryHandlerTest, AlwaysFailingOperationEndsWithMaxAttemptsFailureOfLastText) {
    auto options = fast_options();
    options.max_attempts = 5;
    std::exception_ptr handled;
    // What this returns becomes the result of run(), so with a handler set the final failure does
    // not leave run().
    options.handle_exception = [&](const std::exception_ptr& failure) {
        handled = failure;
        return json::value("handled");
    };
    RetryHandler handler(flaky_operation(flaky), options);

    EXPECT_EQ(run_coroutine(io, handler.run()), json::value("handled"));

    EXPECT_EQ(flaky.calls, 5);
    // The final failure quotes the last attempt's text, E5, while the recorded list begins with
    // E1.
    EXPECT_EQ(text_of(handled), "Max number of attempts reached (E5)");
    EXPECT_THROW(std::rethrow_exception(handled), MaxAttemptsError);
    ASSERT_EQ(handler.exceptions().size(), 5u);
    EXPECT_EQ(text_of(handler.exceptions().front()), "E1");
    // The max-attempts failure itself is neither logged nor recorded.
    EXPECT_EQ(debug.lines_starting("op raised exception").size(), 5u);
    EXPECT_EQ(debug.lines().back(), "op raised exception ServerError");
}

TEST_F(RetryHandlerTest, WithoutHandlerTheFinalFailureLeavesRun) {
    auto options = fast_options();
    options.max_attempts = 2;
    RetryHandler handler(flaky_operation(flaky), options);
    try {
        run_coroutine(io, handler.run());
        FAIL() << "run did not fail";
    } catch (const MaxAttemptsError& error) {
        EXPECT_STREQ(error.what(), "Max number of attempts reached (E2)");
    }
}

TEST_F(RetryHandlerTest, SuccessAtThirdCallLogsEachStepOnce) {
    // Two failures and one success make five log lines. The waits are 2 to the power of 1 and of
    // 2, so 2 and 4 seconds.
    flaky.succeed_at = 3;
    auto options = fast_options();
    options.max_attempts = 5;
    RetryHandler handler(flaky_operation(flaky), options);

    EXPECT_EQ(run_coroutine(io, handler.run()), json::value("ok"));

    EXPECT_EQ(debug.lines(), (std::vector<std::string>{
                                 "op raised exception ServerError",
                                 "Retrying op after 2.0 seconds",
                                 "op raised exception ServerError",
                                 "Retrying op after 4.0 seconds",
                                 "Result retrieved from op is ok",
                             }));
}

TEST_F(RetryHandlerTest, ZeroMaxAttemptsNeverCallsOperation) {
    auto options = fast_options();
    options.max_attempts = 0;
    RetryHandler handler(flaky_operation(flaky), options);
    try {
        run_coroutine(io, handler.run());
        FAIL() << "run did not fail";
    } catch (const MaxAttemptsError& error) {
        // No attempt was made, so there is no last failure to quote and the text has no part in
        // parentheses.
        EXPECT_STREQ(error.what(), "Max number of attempts reached");
    }
    EXPECT_EQ(flaky.calls, 0);
}

TEST_F(RetryHandlerTest, RefusedResultIsRetriedAndLaterResultAccepted) {
    int calls = 0;
    auto options = fast_options();
    // Refuses only the value 1. The count goes up before it is returned, so the first call is
    // refused and the second accepted.
    options.should_retry_for_result = [](const json::value& result) { return result == json::value(1); };
    RetryHandler handler(RetryOperation::blocking("count", [&] { return json::value(++calls); }), options);

    EXPECT_EQ(run_coroutine(io, handler.run()), json::value(2));
    EXPECT_EQ(calls, 2);
    // A refused result is logged like an accepted one, before the next attempt.
    EXPECT_EQ(debug.lines_starting("Result retrieved from count is"),
              (std::vector<std::string>{"Result retrieved from count is 1", "Result retrieved from count is 2"}));
}

TEST_F(RetryHandlerTest, EveryResultRefusedEndsWithMaxAttemptsFailureWithoutText) {
    int calls = 0;
    auto options = fast_options();
    options.max_attempts = 3;
    options.should_retry_for_result = [](const json::value&) { return true; };
    RetryHandler handler(RetryOperation::blocking("count", [&] { return json::value(++calls); }), options);
    try {
        run_coroutine(io, handler.run());
        FAIL() << "run did not fail";
    } catch (const MaxAttemptsError& error) {
        // A refused result is no failure, so nothing is quoted even though three attempts were
        // made.
        EXPECT_STREQ(error.what(), "Max number of attempts reached");
    }
    EXPECT_EQ(calls, 3);
}

TEST_F(RetryHandlerTest, FailureNotToBeRetriedReachesHandlerUnchanged) {
    std::vector<std::string> offered;
    std::exception_ptr handled;
    auto options = fast_options();
    options.max_attempts = 5;
    options.should_retry_for_exception = [&](const std::exception_ptr& failure) {
        offered.push_back(text_of(failure));
        // E1 makes the list one long, which allows a retry. E2 makes it two long, which ends the
        // run after the second of five possible attempts.
        return offered.size() < 2;
    };
    options.handle_exception = [&](const std::exception_ptr& failure) {
        handled = failure;
        return json::value();
    };
    RetryHandler handler(flaky_operation(flaky), options);

    EXPECT_TRUE(run_coroutine(io, handler.run()).is_null());

    EXPECT_EQ(flaky.calls, 2);
    EXPECT_EQ(debug.lines_starting("Retrying").size(), 1u);
    EXPECT_EQ(offered, (std::vector<std::string>{"E1", "E2"}));
    EXPECT_THROW(std::rethrow_exception(handled), ServerError);
    EXPECT_EQ(text_of(handled), "E2");
    // The very failure of the attempt is handed over, not a copy and not wrapped in a
    // MaxAttemptsError.
    EXPECT_EQ(handled, handler.exceptions().back());
}

TEST_F(RetryHandlerTest, FailureOfHandleExceptionLeavesRun) {
    auto options = fast_options();
    options.max_attempts = 1;
    options.handle_exception = [](const std::exception_ptr&) -> json::value { throw std::logic_error("log down"); };
    RetryHandler handler(flaky_operation(flaky), options);
    // The failure of the callback replaces the one it was given, and the caller of run() has to
    // expect it.
    EXPECT_THROW(run_coroutine(io, handler.run()), std::logic_error);
}

TEST_F(RetryHandlerTest, CancelDuringWaitYieldsNullWithoutHandler) {
    auto sleeper = std::make_shared<Sleeper>();  // real waits: the wait is still pending when cancelled
    bool handled = false;
    RetryOptions options;
    options.sleeper = sleeper;
    options.max_attempts = 5;
    options.handle_exception = [&](const std::exception_ptr&) {
        handled = true;
        return json::value("handled");
    };
    RetryHandler handler(flaky_operation(flaky), options);

    // The closure is a temporary that lives until the end of this statement. Its coroutine uses
    // the closure while running, which works because run_coroutine returns only after the
    // coroutine has ended.
    const auto outcome = run_coroutine(io, [&]() -> asio::awaitable<json::value> {
        auto body = [&]() -> asio::awaitable<void> {
            EXPECT_TRUE((co_await handler.run()).is_null());
        };
        auto run = Task::spawn(io.get_executor(), body());
        // One pending wait means that the first attempt has failed and the handler is waiting.
        // Cancelling earlier would test another path.
        co_await until([&] { return sleeper->pending() == 1; });
        co_await handler.cancel();
        // The wait is already gone when cancel() completes, so the run does not sit out its two
        // seconds.
        EXPECT_EQ(sleeper->pending(), 0u);
        // The spawned coroutine uses body and the locals of the test, so it has to end before they
        // go.
        co_await run.wait();
        co_return json::value("done");
    }());

    EXPECT_EQ(outcome, json::value("done"));
    EXPECT_EQ(flaky.calls, 1);
    EXPECT_FALSE(handled);
    EXPECT_TRUE(handler.is_cancelled());
    // The flag is never cleared: a later run ends at once.
    EXPECT_TRUE(run_coroutine(io, handler.run()).is_null());
    EXPECT_EQ(flaky.calls, 1);
}

TEST_F(RetryHandlerTest, CancelBeforeFirstAttemptNeverCallsOperation) {
    RetryHandler handler(flaky_operation(flaky), fast_options());
    // The cancellation is remembered, so a run that starts later ends with null before its first
    // attempt.
    run_coroutine(io, handler.cancel());
    EXPECT_TRUE(run_coroutine(io, handler.run()).is_null());
    EXPECT_EQ(flaky.calls, 0);
}

TEST_F(RetryHandlerTest, UsedUpAttemptsWinOverCancellation) {
    auto options = fast_options();
    options.max_attempts = 0;
    RetryHandler handler(flaky_operation(flaky), options);
    run_coroutine(io, handler.cancel());
    // Both conditions hold here. The limit on attempts is checked first, so the run fails instead
    // of yielding null.
    EXPECT_THROW(run_coroutine(io, handler.run()), MaxAttemptsError);
}

// An asynchronous operation that waits until the test opens its gate.
struct Gate {
    // A timer at the latest possible time does not expire by itself, so only open() ends the wait.
    explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    // As a tuple the error of the cancelled wait is returned instead of thrown, so the operation
    // simply goes on after the gate.
    asio::awaitable<void> pass() { co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); }
    // Wakes only a wait already in progress. Opening the gate before the operation has reached it
    // would have no effect, so the tests first wait until the call is counted.
    void open() { timer.cancel(); }
    asio::steady_timer timer;
};

TEST_F(RetryHandlerTest, AttemptRunningAtCancelGoesOnAndItsResultCounts) {
    Gate gate(io);
    int calls = 0;
    RetryHandler handler(RetryOperation::asynchronous("slow",
                                                      [&]() -> asio::awaitable<json::value> {
                                                          ++calls;
                                                          co_await gate.pass();
                                                          co_return json::value("late");
                                                      }),
                         fast_options());

    const auto result = run_coroutine(io, [&]() -> asio::awaitable<json::value> {
        auto body = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await handler.run(), json::value("late"));
        };
        auto run = Task::spawn(io.get_executor(), body());
        co_await until([&] { return calls == 1; });
        // Completes although the attempt still stands at the gate: cancelling stops waits and
        // further attempts, not the attempt that is running.
        co_await handler.cancel();
        gate.open();
        co_await run.wait();
        co_return json::value("done");
    }());
    EXPECT_EQ(result, json::value("done"));
    EXPECT_TRUE(handler.is_cancelled());
}

TEST_F(RetryHandlerTest, AttemptFailingAfterCancelEndsRunAtNextAttempt) {
    Gate gate(io);
    int calls = 0;
    bool handled = false;
    auto options = fast_options();
    options.handle_exception = [&](const std::exception_ptr&) {
        handled = true;
        return json::value();
    };
    RetryHandler handler(RetryOperation::asynchronous("slow",
                                                      [&]() -> asio::awaitable<json::value> {
                                                          ++calls;
                                                          co_await gate.pass();
                                                          throw ServerError("late failure");
                                                      }),
                         options);

    run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto body = [&]() -> asio::awaitable<void> {
            // The attempt fails only after the cancellation. Its failure leads neither to a retry
            // nor to handle_exception, and the run ends with null.
            EXPECT_TRUE((co_await handler.run()).is_null());
        };
        auto run = Task::spawn(io.get_executor(), body());
        co_await until([&] { return calls == 1; });
        co_await handler.cancel();
        gate.open();
        co_await run.wait();
    }());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(handled);
    // The failure of the running attempt is still logged and recorded once.
    EXPECT_EQ(handler.exceptions().size(), 1u);
    // The cancellation is noticed before another wait is announced.
    EXPECT_EQ(debug.lines_starting("Retrying").size(), 0u);
}

TEST_F(RetryHandlerTest, CancellingTheTaskThatRunsItYieldsNull) {
    auto sleeper = std::make_shared<Sleeper>();
    RetryOptions options;
    options.sleeper = sleeper;
    RetryHandler handler(flaky_operation(flaky), options);

    run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto body = [&]() -> asio::awaitable<void> {
            EXPECT_TRUE((co_await handler.run()).is_null());
        };
        auto run = Task::spawn(io.get_executor(), body());
        co_await until([&] { return sleeper->pending() == 1; });
        // Cancels the task around the handler, not the handler itself. run() still returns null
        // instead of passing the cancellation on as a failure, and the handler counts as cancelled
        // afterwards.
        run.cancel();
        co_await run.wait();
    }());
    EXPECT_EQ(flaky.calls, 1);
    EXPECT_TRUE(handler.is_cancelled());
}

TEST_F(RetryHandlerTest, SlowAsynchronousAttemptIsAbandonedAfterTimeout) {
    asio::steady_timer never(io, asio::steady_timer::time_point::max());
    int calls = 0;
    auto options = fast_options();
    // In seconds, so one millisecond for each attempt.
    options.timeout = 0.001;
    RetryHandler handler(RetryOperation::asynchronous("slow",
                                                      [&]() -> asio::awaitable<json::value> {
                                                          // Only the first call waits for the timer that never
                                                          // expires, and the timeout ends it there. The second
                                                          // call skips the wait and returns its number, 2.
                                                          if (++calls == 1) co_await never.async_wait(asio::use_awaitable);
                                                          co_return json::value(calls);
                                                      }),
                         options);

    EXPECT_EQ(run_coroutine(io, handler.run()), json::value(2));
    ASSERT_EQ(handler.exceptions().size(), 1u);
    // The abandoned attempt is recorded as a failure of its own type and retried like any other.
    EXPECT_THROW(std::rethrow_exception(handler.exceptions().front()), TimeoutError);
    EXPECT_EQ(debug.lines().front(), "slow raised exception TimeoutError");
}

TEST_F(RetryHandlerTest, TimeoutDoesNotApplyToBlockingOperation) {
    auto options = fast_options();
    // A limit of zero seconds would leave an asynchronous attempt no time at all. The blocking
    // operation still delivers its result.
    options.timeout = 0.0;
    RetryHandler handler(RetryOperation::blocking("quick", [] { return json::value(7); }), options);
    EXPECT_EQ(run_coroutine(io, handler.run()), json::value(7));
}

TEST_F(RetryHandlerTest, CallingTheHandlerRunsItAndYieldsNothing) {
    flaky.succeed_at = 2;
    RetryHandler handler(flaky_operation(flaky), fast_options());
    // The call operator runs the same loop but drops the result, so the count of calls is all
    // there is to check.
    run_coroutine(io, handler());
    EXPECT_EQ(flaky.calls, 2);
}

TEST(RetryHandler, RealWaitsGrowFromTwoSecondsSlow) {
    // Without the variable the test returns here as skipped, which keeps the half minute of real
    // waiting out of an ordinary run.
    if (!std::getenv("QUARNSYNC_SLOW_TESTS")) {
        GTEST_SKIP() << "set QUARNSYNC_SLOW_TESTS=1 to run the real 30-second retry schedule";
    }
    asio::io_context io;
    Flaky flaky;
    // No sleeper is set, so the waits take their full length.
    RetryOptions options;
    options.max_attempts = 5;
    RetryHandler handler(flaky_operation(flaky), options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_coroutine(io, handler.run()), MaxAttemptsError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The four waits add up to 2 + 4 + 8 + 16 = 30 seconds. There is no upper bound, since a busy
    // machine may take longer.
    EXPECT_GE(elapsed, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quarnsync
