#pragma once

#include "rx/detail/outcome.hpp"
#include "rx/detail/relay.hpp"
#include "rx/detail/seen_set.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/subscription.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

// Operators that work value by value, synchronously within the emission. A
// failure thrown by the operator's own function becomes the stream's error; a
// failure thrown further down while a value is passed on is not caught here.
namespace rx {

// Passes on the values for which `predicate` holds.
template <class Predicate>
auto filter(Predicate predicate) {
    return [predicate]<class T>(const Observable<T>& source) {
        return Observable<T>([source, predicate](const Observer<T>& down) {
            source.subscribe(detail::relay<T>(down, [down, predicate](const T& value) {
                bool keep = false;
                std::exception_ptr failure;
                try {
                    keep = std::invoke(predicate, value);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    down.on_error(failure);
                } else if (keep) {
                    down.on_next(value);
                }
            }));
        });
    };
}

// Passes on `function(value)` for each value.
template <class Function>
auto map(Function function) {
    return [function]<class T>(const Observable<T>& source) {
        using R = std::decay_t<std::invoke_result_t<const Function&, const T&>>;
        return Observable<R>([source, function](const Observer<R>& down) {
            source.subscribe(detail::relay<T>(down, [down, function](const T& value) {
                detail::Outcome<R> outcome = detail::outcome_of(function, value);
                if (outcome.failure) {
                    down.on_error(outcome.failure);
                } else {
                    down.on_next(*outcome.result);
                }
            }));
        });
    };
}

// For a stream of tuples (as from combine_latest): passes on
// `function(elements...)`, the elements given by const reference.
template <class Function>
auto starmap(Function function) {
    return map([function](const auto& tuple) { return std::apply(function, tuple); });
}

// Passes a value on the first time it is seen by this subscription.
inline auto distinct() {
    return []<class T>(const Observable<T>& source) {
        return Observable<T>([source](const Observer<T>& down) {
            auto seen = std::make_shared<detail::SeenSet<T>>();
            source.subscribe(detail::relay<T>(down, [down, seen](const T& value) {
                if (seen->insert(value)) {
                    down.on_next(value);
                }
            }));
        });
    };
}

// For each value, subscribes to the stream `function(value)` and passes on
// what it emits. Completes once the source and every inner stream have.
template <class Function>
auto flat_map(Function function) {
    return [function]<class T>(const Observable<T>& source) {
        using Inner = std::decay_t<std::invoke_result_t<const Function&, const T&>>;
        using R = typename Inner::value_type;
        return Observable<R>([source, function](const Observer<R>& down) {
            struct State {
                std::size_t running = 0;
                bool source_done = false;
            };
            auto state = std::make_shared<State>();
            const Subscription& all = down.subscription();

            auto on_value = [down, function, state](const T& value) {
                detail::Outcome<Inner> made = detail::outcome_of(function, value);
                if (made.failure) {
                    down.on_error(made.failure);
                    return;
                }
                const Inner& inner = *made.result;
                Subscription inner_subscription;
                down.subscription().add(inner_subscription);
                ++state->running;
                inner.subscribe(Observer<R>(
                    [down](const R& item) { down.on_next(item); },
                    [down](std::exception_ptr error) { down.on_error(error); },
                    [down, state, inner_subscription] {
                        down.subscription().remove(inner_subscription);
                        if (--state->running == 0 && state->source_done) {
                            down.on_completed();
                        }
                    },
                    inner_subscription, down.scheduler()));
            };
            // The source gets its own subscription: its completion must not
            // release the inner streams still running.
            Subscription source_subscription;
            all.add(source_subscription);
            source.subscribe(Observer<T>(
                std::move(on_value), [down](std::exception_ptr error) { down.on_error(error); },
                [down, state] {
                    state->source_done = true;
                    if (state->running == 0) {
                        down.on_completed();
                    }
                },
                source_subscription, down.scheduler()));
        });
    };
}

}  // namespace rx
