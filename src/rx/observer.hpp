#pragma once

#include "rx/scheduler.hpp"
#include "rx/subscription.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace rx {

// The receiving end of a stream: three handlers, the subscription that covers
// them and the default scheduler of the chain. Copies share one state.
//
// An observer ends once: after its first on_error or on_completed (or once
// its subscription is released) it ignores everything, and the end releases
// its subscription. Values are handed on by const reference, so every
// subscriber of a subject or shared stream reads the same value.
template <class T>
class Observer {
public:
    using OnNext = std::function<void(const T&)>;
    using OnError = std::function<void(std::exception_ptr)>;
    using OnCompleted = std::function<void()>;

    // Without an error handler an error is thrown on to whoever delivered it
    // (in the end, the event loop).
    explicit Observer(OnNext on_next, OnError on_error = {}, OnCompleted on_completed = {},
                      Subscription subscription = {}, SchedulerPtr scheduler = {})
        : _state(std::make_shared<State>(std::move(on_next), std::move(on_error),
                                         std::move(on_completed), std::move(subscription),
                                         std::move(scheduler))) {}

    // A failure thrown by the handler is not caught: it belongs to whoever
    // delivered the value.
    void on_next(const T& value) const {
        if (is_stopped()) {
            return;
        }
        if (_state->on_next) {
            _state->on_next(value);
        }
    }

    void on_error(std::exception_ptr error) const {
        if (is_stopped()) {
            return;
        }
        _state->stopped = true;
        Release release{_state->subscription};
        if (!_state->on_error) {
            std::rethrow_exception(error);
        }
        _state->on_error(error);
    }

    void on_completed() const {
        if (is_stopped()) {
            return;
        }
        _state->stopped = true;
        Release release{_state->subscription};
        if (_state->on_completed) {
            _state->on_completed();
        }
    }

    bool is_stopped() const { return _state->stopped || _state->subscription.is_disposed(); }
    const Subscription& subscription() const { return _state->subscription; }
    const SchedulerPtr& scheduler() const { return _state->scheduler; }

private:
    struct State {
        State(OnNext next, OnError error, OnCompleted completed, Subscription sub,
              SchedulerPtr sched)
            : on_next(std::move(next)), on_error(std::move(error)),
              on_completed(std::move(completed)), subscription(std::move(sub)),
              scheduler(std::move(sched)) {}

        OnNext on_next;
        OnError on_error;
        OnCompleted on_completed;
        Subscription subscription;
        SchedulerPtr scheduler;
        bool stopped = false;
    };

    // Releases the subscription after the end handler, also when it throws.
    struct Release {
        Subscription subscription;
        ~Release() { subscription.dispose(); }
    };

    std::shared_ptr<State> _state;
};

}  // namespace rx
