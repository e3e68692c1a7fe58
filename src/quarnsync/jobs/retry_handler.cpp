#include "quarnsync/jobs/retry_handler.hpp"

#include "quarnsync/service/failure.hpp"
#include "quarnsync/jobs/task.hpp"
#include "quarnsync/service/log.hpp"
#include "support/control_characters.hpp"
#include "support/stop_request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace asio = boost::asio;
namespace json = boost::json;

namespace quarnsync {

namespace {

// The retry lines are {}-templates; they are formatted only when shown.
template <typename... Args>
void debug_line(fmt::format_string<Args...> templ, Args&&... args) {
    if (log::enabled(log::Level::DEBUG)) {
        log::write(log::Level::DEBUG, fmt::format(templ, std::forward<Args>(args)...));
    }
}

}  // namespace

RetryOperation RetryOperation::blocking(std::string name, Blocking function) {
    return {std::move(name), std::move(function)};
}

RetryOperation RetryOperation::asynchronous(std::string name, Asynchronous function) {
    return {std::move(name), std::move(function)};
}

RetryHandler::RetryHandler(RetryOperation func, RetryOptions options)
    : _func(std::move(func)),
      _delay(options.delay),
      _max_attempts(options.max_attempts),
      _timeout(options.timeout),
      _strategy(std::move(options.strategy)),
      _should_retry_for_result(std::move(options.should_retry_for_result)),
      _should_retry_for_exception(std::move(options.should_retry_for_exception)),
      _handle_exception(std::move(options.handle_exception)),
      _sleeper(options.sleeper ? std::move(options.sleeper) : std::make_shared<Sleeper>()) {
    // _get_wait_time() repeats the last wait once the sequence is used up, which needs at least
    // one element.
    if (const auto* waits = std::get_if<std::vector<double>>(&_strategy); waits && waits->empty()) {
        throw std::invalid_argument("a retry strategy sequence needs at least one wait");
    }
    // Checked here because an empty function would otherwise throw on each call inside the loop,
    // where it could be retried like any failed attempt.
    const bool has_function = std::visit([](const auto& function) { return bool(function); }, _func.function);
    if (!has_function) {
        throw std::invalid_argument("a retry operation needs a function");
    }
}

// Without a strategy the wait is the delay raised to the number of attempts made: a delay of 2
// gives 2, 4, 8 seconds. A sequence of 1 and 5 gives 1, 5, 5 and so on.
double RetryHandler::_get_wait_time(int attempts_made) const {
    if (attempts_made == 0) {
        return 0.0;
    }
    if (const auto* function = std::get_if<std::function<double(int)>>(&_strategy)) {
        return (*function)(attempts_made);
    }
    if (const auto* waits = std::get_if<std::vector<double>>(&_strategy)) {
        const auto position = static_cast<std::size_t>(attempts_made - 1);
        return position < waits->size() ? (*waits)[position] : waits->back();
    }
    return std::pow(_delay, attempts_made);
}

asio::awaitable<json::value> RetryHandler::_attempt() {
    // A blocking function holds the thread until it returns, so the time-out does not apply to it.
    if (const auto* blocking = std::get_if<RetryOperation::Blocking>(&_func.function)) {
        co_return (*blocking)();
    }
    const auto& asynchronous = std::get<RetryOperation::Asynchronous>(_func.function);
    if (!_timeout) {
        co_return co_await asynchronous();
    }

    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, std::chrono::duration_cast<asio::steady_timer::duration>(
                                           std::chrono::duration<double>(*_timeout)));
    // The first of the two to finish cancels the other, but the group completes only when both
    // have ended. The operation therefore never outlives this attempt.
    auto [order, failure, result, limit_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, asynchronous(), asio::deferred), limit.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    // Index 1 is the timer. It can also finish first because the whole group was cancelled; it
    // then carries an error, and the cancellation is passed on as such instead of becoming a
    // time-out, since _run_task() does not retry cancellations.
    const bool timed_out = order[0] == 1 && !limit_error;
    if (timed_out && is_cancellation_failure(failure)) {
        throw TimeoutError(fmt::format("{} timed out after {} seconds", _func.name, log::str(*_timeout)));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // An attempt that finished in spite of the time-out still counts.
    co_return std::move(result);
}

asio::awaitable<json::value> RetryHandler::_run_task(int attempts_made) {
    for (int attempt = attempts_made;; ++attempt) {
        if (_max_attempts && attempt >= *_max_attempts) {
            if (_exceptions.empty()) {
                throw MaxAttemptsError("Max number of attempts reached");
            }
            throw MaxAttemptsError(
                fmt::format("Max number of attempts reached ({})", failure_message(_exceptions.back())));
        }
        // Once the service ends, neither another attempt nor a wait for one starts.
        const auto task_cancellation = (co_await asio::this_coro::cancellation_state).cancelled();
        if (_cancelled || task_cancellation != asio::cancellation_type::none || support::stop_requested()) {
            throw_cancellation();
        }
        if (attempt > 0) {
            const double wait = _get_wait_time(attempt);
            debug_line("Retrying {} after {} seconds", _func.name, log::str(wait));
            co_await _sleeper->sleep(wait);
            if (support::stop_requested()) throw_cancellation();
        }

        json::value result;
        std::exception_ptr failure;
        try {
            result = co_await _attempt();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (is_cancellation_failure(failure)) {
                std::rethrow_exception(failure);
            }
            debug_line("{} raised exception {}", _func.name, failure_class_name(failure));
            _exceptions.push_back(failure);
            if (_should_retry_for_exception && !_should_retry_for_exception(failure)) {
                std::rethrow_exception(failure);
            }
            continue;
        }
        debug_line("Result retrieved from {} is {}", _func.name,
                   support::escape_control_characters(log::str(result)));
        if (_should_retry_for_result && _should_retry_for_result(result)) {
            continue;
        }
        co_return result;
    }
}

asio::awaitable<json::value> RetryHandler::run() {
    std::exception_ptr failure;
    try {
        co_return co_await _run_task(0);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled run ends normally with null and bypasses the failure handler. For other failures
    // the handler's return value becomes the result of the run.
    if (is_cancellation_failure(failure)) {
        _cancelled = true;
        co_return nullptr;
    }
    if (_handle_exception) {
        co_return _handle_exception(failure);
    }
    std::rethrow_exception(failure);
}

asio::awaitable<void> RetryHandler::operator()() { co_await run(); }

// Leaves a running attempt alone: if that attempt succeeds and its result is accepted, run() still
// returns it. Otherwise the loop meets the flag before the next try.
asio::awaitable<void> RetryHandler::cancel() {
    _cancelled = true;
    co_await _sleeper->cancel();
}

}  // namespace quarnsync
