#pragma once

#include "rx/detail/relay.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/scheduler.hpp"

#include <memory>
#include <ranges>
#include <utility>
#include <vector>

// Streams that emit given values. Each emission is a callback scheduled at
// subscription, never part of the subscribe call itself.
namespace rx {

// Emits `value` once, then completes.
template <class T>
Observable<T> just(T value, SchedulerPtr scheduler = {}) {
    return Observable<T>([value = std::move(value), scheduler](const Observer<T>& down) {
        auto loop = detail::scheduler_for(scheduler, down.scheduler(), "just");
        down.subscription().add(loop->schedule([value, down] {
            down.on_next(value);
            down.on_completed();
        }));
    });
}

// Emits the items in order within one callback, then completes.
template <std::ranges::input_range Items>
auto from_iterable(Items items, SchedulerPtr scheduler = {}) {
    using T = std::ranges::range_value_t<Items>;
    auto held = std::make_shared<const Items>(std::move(items));
    return Observable<T>([held, scheduler](const Observer<T>& down) {
        auto loop = detail::scheduler_for(scheduler, down.scheduler(), "from_iterable");
        down.subscription().add(loop->schedule([held, down] {
            for (const auto& item : *held) {
                if (down.is_stopped()) {
                    return;
                }
                down.on_next(item);
            }
            down.on_completed();
        }));
    });
}

// Emits `value` in one callback, then, in a later callback, subscribes to the
// source and passes its values on.
template <class V>
auto start_with(V value, SchedulerPtr scheduler = {}) {
    return [value = std::move(value), scheduler]<class T>(const Observable<T>& source) {
        return Observable<T>([first = T(value), scheduler, source](const Observer<T>& down) {
            auto loop = detail::scheduler_for(scheduler, down.scheduler(), "start_with");
            down.subscription().add(loop->schedule([first, source, loop, down] {
                down.on_next(first);
                if (down.is_stopped()) {
                    return;
                }
                down.subscription().add(loop->schedule([source, down] { source.subscribe(down); }));
            }));
        });
    };
}

}  // namespace rx
