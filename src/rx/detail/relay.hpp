#pragma once

#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/scheduler.hpp"
#include "rx/subscription.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace rx {

namespace detail {

// The scheduler an operator works on: its own, else the chain's default.
inline SchedulerPtr scheduler_for(const SchedulerPtr& own, const SchedulerPtr& chain_default,
                                  const char* operator_name) {
    if (own) {
        return own;
    }
    if (!chain_default) {
        throw std::logic_error(std::string("rx::") + operator_name +
                               " needs a scheduler: subscribe with one");
    }
    return chain_default;
}

// An observer of an upstream source that hands errors and completion
// straight on to `down`; only the value handler is the operator's own.
template <class T, class R>
Observer<T> relay(const Observer<R>& down, typename Observer<T>::OnNext on_next,
                  Subscription subscription) {
    return Observer<T>(
        std::move(on_next), [down](std::exception_ptr error) { down.on_error(error); },
        [down] { down.on_completed(); }, std::move(subscription), down.scheduler());
}

template <class T, class R>
Observer<T> relay(const Observer<R>& down, typename Observer<T>::OnNext on_next) {
    return relay<T>(down, std::move(on_next), down.subscription());
}

}  // namespace detail

}  // namespace rx
