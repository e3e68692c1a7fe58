/*
 * Hands out a fixed number of places to coroutines and queues the rest in order of arrival.
 * acquire() takes a free place or parks a waiter on a timer that never expires by itself;
 * cancelling the timer is the wake-up, and the granted flag tells a handed-over place from a wait
 * cut short. Slots share the State with the limiter, so a slot may outlive it. Nothing here locks,
 * so all calls belong on one thread.
 */
#include "quarnsync/delivery/delivery_limit.hpp"

#include "quarnsync/jobs/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

namespace asio = boost::asio;

namespace quarnsync {

namespace {

struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}

    asio::steady_timer wake;
    // Set when a released place was handed over to this waiter.
    bool granted = false;
};

}  // namespace

struct DeliveryLimit::State {
    std::size_t limit;
    std::size_t in_flight = 0;
    bool closed = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

DeliveryLimit::Slot& DeliveryLimit::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        _release();
        _state = std::move(other._state);
    }
    return *this;
}

DeliveryLimit::Slot::~Slot() { _release(); }

void DeliveryLimit::Slot::_release() {
    if (!_state) return;
    // Emptying the member first makes a second release of the same slot do nothing.
    const auto state = std::move(_state);
    if (state->waiters.empty()) {
        --state->in_flight;
        return;
    }
    // The place passes on as it is: the count of calls in flight stays.
    const auto next = std::move(state->waiters.front());
    // The waiter leaves the queue before it resumes, so the next release cannot grant it a second
    // place.
    state->waiters.pop_front();
    next->granted = true;
    next->wake.cancel();
}

DeliveryLimit::DeliveryLimit(std::size_t limit) : _state(std::make_shared<State>()) {
    if (limit == 0) throw std::invalid_argument("a delivery limit needs at least one place");
    _state->limit = limit;
}

asio::awaitable<DeliveryLimit::Slot> DeliveryLimit::acquire() {
    const auto state = _state;
    if (state->closed) throw_cancellation();
    if (state->in_flight < state->limit && state->waiters.empty()) {
        ++state->in_flight;
        co_return Slot(state);
    }
    const auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    state->waiters.push_back(waiter);
    co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag decides, not the timer's result: a waiter granted a place must take it even if it
    // was also cancelled, or the place would be lost.
    if (waiter->granted) co_return Slot(state);
    const auto position = std::find(state->waiters.begin(), state->waiters.end(), waiter);
    if (position != state->waiters.end()) state->waiters.erase(position);
    throw_cancellation();
}

void DeliveryLimit::close() {
    _state->closed = true;
    // cancel() only queues the handlers, so no waiter erases itself from the queue during this
    // loop.
    for (const auto& waiter : _state->waiters) waiter->wake.cancel();
}

std::size_t DeliveryLimit::limit() const { return _state->limit; }
std::size_t DeliveryLimit::in_flight() const { return _state->in_flight; }
std::size_t DeliveryLimit::waiting() const { return _state->waiters.size(); }

}  // namespace quarnsync
