/*
 * Runs one delayed delivery: run() sleeps, asks _start for a delivery and awaits it, while
 * cancel() sets a flag and ends the stage under way.
 */
#include "quarnsync/delivery/retry_round.hpp"

#include "quarnsync/jobs/task.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quarnsync {

RetryRound::RetryRound(std::chrono::seconds wait, Start start) : _wait(wait), _start(std::move(start)) {}

boost::asio::awaitable<void> RetryRound::run() {
    if (_cancelled) co_return;
    std::exception_ptr failure;
    try {
        co_await _sleeper.sleep(static_cast<double>(_wait.count()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Stopped while waiting: another delivery takes over, or the service ends.
        if (is_cancellation_failure(failure)) co_return;
        std::rethrow_exception(failure);
    }
    // Catches a cancel() that did not make the sleep fail, before anything is started.
    if (_cancelled) co_return;
    _delivery = _start();
    if (_delivery) co_await _delivery->run();
}

boost::asio::awaitable<void> RetryRound::cancel() {
    _cancelled = true;
    co_await _sleeper.cancel();
    if (_delivery) co_await _delivery->cancel();
}

// A base of 1000 s gives 1000, 2000, then 3600, since 4000 is cut to the ceiling. Doubling stops
// at the ceiling, so a long run of failures cannot overflow the count.
std::chrono::seconds retry_round_wait(std::chrono::seconds base, int failed_deliveries) {
    const std::chrono::seconds ceiling = std::max(base, std::chrono::seconds(3600));
    std::chrono::seconds wait = base;
    for (int round = 1; round < failed_deliveries && wait < ceiling; ++round) wait *= 2;
    return std::min(wait, ceiling);
}

}  // namespace quarnsync
