#pragma once

#include "rx/detail/relay.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/subscription.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

// Operators that join several streams.
namespace rx {

// Emits nothing until every source has emitted; from then on, on each
// emission of any source, emits the tuple of the latest value of every source
// in the order given. A completed source keeps its last value in the tuple;
// the result completes when all sources have. An error of any source is
// passed on at once. The tuple holds copies of the latest values, so streams
// of large values should carry shared_ptr<const X>.
template <class... Ts>
Observable<std::tuple<Ts...>> combine_latest(const Observable<Ts>&... sources) {
    static_assert(sizeof...(Ts) > 0, "combine_latest needs a source");
    using Tuple = std::tuple<Ts...>;
    return Observable<Tuple>([sources...](const Observer<Tuple>& down) {
        struct State {
            std::tuple<std::optional<Ts>...> latest;
            std::size_t with_value = 0;
            std::size_t completed = 0;
        };
        auto state = std::make_shared<State>();
        auto subscribe_one = [&]<std::size_t I, class T>(const Observable<T>& source) {
            // One subscription per source: one of them completing must not
            // release the others.
            Subscription one;
            down.subscription().add(one);
            source.subscribe(Observer<T>(
                [down, state](const T& value) {
                    auto& slot = std::get<I>(state->latest);
                    if (!slot) {
                        ++state->with_value;
                    }
                    slot = value;
                    if (state->with_value == sizeof...(Ts)) {
                        const Tuple combined = std::apply(
                            [](const auto&... latest) { return Tuple(*latest...); },
                            state->latest);
                        down.on_next(combined);
                    }
                },
                [down](std::exception_ptr error) { down.on_error(error); },
                [down, state] {
                    if (++state->completed == sizeof...(Ts)) {
                        down.on_completed();
                    }
                },
                one, down.scheduler()));
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (subscribe_one.template operator()<I>(sources), ...);
        }(std::index_sequence_for<Ts...>{});
    });
}

// Collects the source's values; each time `boundary` emits, emits the list
// collected since the previous boundary emission, in arrival order, and
// starts a new list. The source is subscribed before the boundary, so a
// value that reaches both is collected before the boundary reacts to it.
// The end of either stream emits the open list and completes.
template <class Boundary>
auto buffer(Observable<Boundary> boundary) {
    return [boundary]<class T>(const Observable<T>& source) {
        using List = std::vector<T>;
        return Observable<List>([source, boundary](const Observer<List>& down) {
            auto open = std::make_shared<List>();
            auto flush = [down, open] {
                const List closed = std::exchange(*open, List{});
                down.on_next(closed);
            };
            auto flush_and_complete = [down, flush] {
                flush();
                down.on_completed();
            };
            auto on_error = [down](std::exception_ptr error) { down.on_error(error); };

            Subscription source_subscription;
            Subscription boundary_subscription;
            down.subscription().add(source_subscription);
            down.subscription().add(boundary_subscription);
            source.subscribe(Observer<T>([open](const T& value) { open->push_back(value); },
                                         on_error, flush_and_complete, source_subscription,
                                         down.scheduler()));
            boundary.subscribe(Observer<Boundary>([flush](const Boundary&) { flush(); }, on_error,
                                                  flush_and_complete, boundary_subscription,
                                                  down.scheduler()));
        });
    };
}

}  // namespace rx
