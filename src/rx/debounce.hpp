#pragma once

#include "rx/detail/relay.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/scheduler.hpp"
#include "rx/subscription.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace rx {

// Emits a value only once `quiet` has passed without a newer one: each value
// restarts the timer and replaces the waiting one. The value is emitted from
// the timer's callback, so a failure of a subscriber further down leaves that
// callback for the loop. A quiet time of 0 or less means the next loop turn.
// An error is passed on at once and drops the waiting value; completion emits
// the waiting value first.
inline auto debounce(Scheduler::Duration quiet, SchedulerPtr scheduler = {}) {
    return [quiet, scheduler]<class T>(const Observable<T>& source) {
        return Observable<T>([source, quiet, scheduler](const Observer<T>& down) {
            struct State {
                std::optional<T> waiting;
                // Tells a timer that fires after being overtaken by a newer
                // value (it was already due when the value came) that it is stale.
                std::uint64_t generation = 0;
                SerialSubscription timer;
            };
            auto loop = detail::scheduler_for(scheduler, down.scheduler(), "debounce");
            auto state = std::make_shared<State>();
            down.subscription().add(state->timer.as_subscription());

            auto on_value = [state, loop, quiet, down](const T& value) {
                state->waiting = value;
                const auto generation = ++state->generation;
                state->timer.set(loop->schedule_after(quiet, [state, down, generation] {
                    if (generation != state->generation || !state->waiting) {
                        return;
                    }
                    const T due = std::move(*state->waiting);
                    state->waiting.reset();
                    down.on_next(due);
                }));
            };
            source.subscribe(Observer<T>(
                std::move(on_value),
                [state, down](std::exception_ptr error) {
                    state->waiting.reset();
                    state->timer.dispose();
                    down.on_error(error);
                },
                [state, down] {
                    state->timer.dispose();
                    if (state->waiting) {
                        const T due = std::move(*state->waiting);
                        state->waiting.reset();
                        down.on_next(due);
                    }
                    down.on_completed();
                },
                down.subscription(), down.scheduler()));
        });
    };
}

}  // namespace rx
