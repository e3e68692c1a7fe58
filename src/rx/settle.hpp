#pragma once

#include "rx/detail/outcome.hpp"
#include "rx/detail/relay.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/scheduler.hpp"
#include "rx/subscription.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace rx {

// Like map, for a step over inputs that may disagree for a moment: the
// sources of a combine_latest that change together reach it one after
// another, each emission within the same turn of the loop, and the step runs
// in between with the new value of one and the old value of another. A
// failure of `function` is therefore passed on only at the next turn of the
// loop, and only when no later value of the step succeeded in between; a later
// success drops it. Values are passed on at once, as map does.
template <class Function>
auto map_settled(Function function, SchedulerPtr scheduler = {}) {
    return [function, scheduler]<class T>(const Observable<T>& source) {
        using R = std::decay_t<std::invoke_result_t<const Function&, const T&>>;
        return Observable<R>([source, function, scheduler](const Observer<R>& down) {
            struct State {
                std::exception_ptr failure;
                SerialSubscription check;
            };
            auto loop = detail::scheduler_for(scheduler, down.scheduler(), "map_settled");
            auto state = std::make_shared<State>();
            down.subscription().add(state->check.as_subscription());
            auto on_value = [down, function, state, loop](const T& value) {
                detail::Outcome<R> outcome = detail::outcome_of(function, value);
                if (!outcome.failure) {
                    state->failure = nullptr;
                    down.on_next(*outcome.result);
                    return;
                }
                const bool checking = state->failure != nullptr;
                state->failure = outcome.failure;
                if (checking) return;
                state->check.set(loop->schedule([state, down] {
                    if (std::exception_ptr standing = std::exchange(state->failure, nullptr)) down.on_error(standing);
                }));
            };
            source.subscribe(Observer<T>(
                std::move(on_value),
                [state, down](std::exception_ptr error) {
                    state->failure = nullptr;
                    state->check.dispose();
                    down.on_error(error);
                },
                [state, down] {
                    state->check.dispose();
                    if (std::exception_ptr standing = std::exchange(state->failure, nullptr)) {
                        down.on_error(standing);
                    } else {
                        down.on_completed();
                    }
                },
                down.subscription(), down.scheduler()));
        });
    };
}

// map_settled for a stream of tuples, as starmap is for map.
template <class Function>
auto starmap_settled(Function function, SchedulerPtr scheduler = {}) {
    return map_settled([function](const auto& tuple) { return std::apply(function, tuple); }, std::move(scheduler));
}

}  // namespace rx
