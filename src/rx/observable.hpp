#pragma once

#include "rx/observer.hpp"
#include "rx/scheduler.hpp"
#include "rx/subscription.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <utility>

namespace rx {

// A stream of T: each subscribe runs the stream's producer for that observer
// (a subject or a shared stream hands every observer the same emissions).
// Operators are applied with `|`: `names | rx::filter(p) | rx::share()`.
template <class T>
class Observable {
public:
    using value_type = T;
    using OnSubscribe = std::function<void(const Observer<T>&)>;

    // `on_subscribe` starts producing for the observer and registers what
    // must be released with the observer's subscription.
    explicit Observable(OnSubscribe on_subscribe)
        : _on_subscribe(std::make_shared<const OnSubscribe>(std::move(on_subscribe))) {}

    void subscribe(const Observer<T>& observer) const { (*_on_subscribe)(observer); }

    // The final subscription of a chain. `scheduler` becomes the default of
    // every operator of the chain that defers or times work. Releasing the
    // result releases the whole chain; an error or completion releases it too.
    Subscription subscribe(typename Observer<T>::OnNext on_next,
                           typename Observer<T>::OnError on_error = {},
                           typename Observer<T>::OnCompleted on_completed = {},
                           SchedulerPtr scheduler = {}) const {
        Subscription subscription;
        subscribe(Observer<T>(std::move(on_next), std::move(on_error), std::move(on_completed),
                              subscription, std::move(scheduler)));
        return subscription;
    }

    Subscription subscribe(typename Observer<T>::OnNext on_next,
                           typename Observer<T>::OnError on_error, SchedulerPtr scheduler) const {
        return subscribe(std::move(on_next), std::move(on_error), {}, std::move(scheduler));
    }

private:
    std::shared_ptr<const OnSubscribe> _on_subscribe;
};

// Applies an operator: `source | op` is `op(source)`.
template <class T, class Operator>
    requires std::invocable<Operator, const Observable<T>&>
auto operator|(const Observable<T>& source, Operator&& op) {
    return std::forward<Operator>(op)(source);
}

}  // namespace rx
