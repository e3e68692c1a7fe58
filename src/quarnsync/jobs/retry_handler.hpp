#pragma once

#include "quarnsync/jobs/sleeper.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quarnsync {

// The failure with which a run ends when it has used up its attempts.
class MaxAttemptsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure of an asynchronous attempt abandoned after the time limit.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operation a RetryHandler repeats: a coroutine, or a plain blocking
// function that runs to its end on the loop thread. Its name appears in the
// debug lines.
struct RetryOperation {
    using Blocking = std::function<boost::json::value()>;
    using Asynchronous = std::function<boost::asio::awaitable<boost::json::value>()>;

    static RetryOperation blocking(std::string name, Blocking function);
    static RetryOperation asynchronous(std::string name, Asynchronous function);

    std::string name;
    std::variant<Blocking, Asynchronous> function;
};

// Overrides the default wait rule: a function of the number of attempts made,
// or a sequence of waits whose last entry repeats.
using RetryStrategy =
    std::variant<std::monostate, std::function<double(int)>, std::vector<double>>;

struct RetryOptions {
    double delay = 2.0;                  // waits are powers of it: 2, 4, 8, 16 seconds
    std::optional<int> max_attempts;     // none: no limit
    std::optional<double> timeout;       // seconds per asynchronous attempt; none: no limit
    RetryStrategy strategy;
    std::function<bool(const boost::json::value&)> should_retry_for_result;     // empty: never
    std::function<bool(const std::exception_ptr&)> should_retry_for_exception;  // empty: always
    std::function<boost::json::value(const std::exception_ptr&)> handle_exception;  // empty: rethrow
    std::shared_ptr<Sleeper> sleeper;    // empty: a new one
};

// Runs one operation, repeating it after failures or refused results with
// growing waits, up to a number of attempts, and hands the final failure to a
// failure handler. Cancellation, and the service's end (support/stop_request),
// take effect at the wait between attempts or at the start of the next
// attempt; a running attempt goes on to its end unless its transport gives way.
// The handler must outlive its runs.
class RetryHandler {
public:
    explicit RetryHandler(RetryOperation func, RetryOptions options = {});

    // Runs the attempt chain. Yields the accepted result; null when the run was
    // cancelled; otherwise handle_exception of the failure that ended the run,
    // or, without a handle_exception, that failure leaves run.
    boost::asio::awaitable<boost::json::value> run();
    // Runs run and yields nothing.
    boost::asio::awaitable<void> operator()();

    // Sets the cancelled flag, which is never cleared, and cuts a pending wait short.
    boost::asio::awaitable<void> cancel();
    bool is_cancelled() const { return _cancelled; }

    // Every failure of an attempt, in order, over all runs of this handler.
    const std::vector<std::exception_ptr>& exceptions() const { return _exceptions; }

private:
    double _get_wait_time(int attempts_made) const;
    boost::asio::awaitable<boost::json::value> _run_task(int attempts_made);
    boost::asio::awaitable<boost::json::value> _attempt();

    RetryOperation _func;
    double _delay;
    std::optional<int> _max_attempts;
    std::optional<double> _timeout;
    RetryStrategy _strategy;
    std::function<bool(const boost::json::value&)> _should_retry_for_result;
    std::function<bool(const std::exception_ptr&)> _should_retry_for_exception;
    std::function<boost::json::value(const std::exception_ptr&)> _handle_exception;
    std::shared_ptr<Sleeper> _sleeper;
    bool _cancelled = false;
    std::vector<std::exception_ptr> _exceptions;
};

}  // namespace quarnsync
