#pragma once

#include "rx/detail/observer_list.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/subscription.hpp"

#include <cstddef>
#include <exception>
#include <memory>

namespace rx {

// A hot stream fed by hand. A pushed value is handed, within the push, to
// every subscriber present at that moment in subscription order; a later
// subscriber sees only later values (nothing is replayed). After an error or
// completion a new subscriber gets that end at once. Copies share one state.
template <class T>
class Subject {
public:
    Subject() : _state(std::make_shared<State>()) {}

    void on_next(const T& value) const {
        if (!_state->stopped) {
            _state->observers.on_next(value);
        }
    }

    void on_error(std::exception_ptr error) const {
        if (_state->stopped) {
            return;
        }
        _state->stopped = true;
        _state->error = error;
        _state->observers.on_error(error);
    }

    void on_completed() const {
        if (_state->stopped) {
            return;
        }
        _state->stopped = true;
        _state->observers.on_completed();
    }

    Observable<T> observable() const {
        return Observable<T>([state = _state](const Observer<T>& observer) {
            if (state->stopped) {
                if (state->error) {
                    observer.on_error(state->error);
                } else {
                    observer.on_completed();
                }
                return;
            }
            const auto id = state->observers.add(observer);
            observer.subscription().add(
                Subscription([weak_state = std::weak_ptr<State>(state), id] {
                    if (auto held = weak_state.lock()) {
                        held->observers.remove(id);
                    }
                }));
        });
    }

    operator Observable<T>() const { return observable(); }

    // The number of current subscribers.
    std::size_t observer_count() const { return _state->observers.size(); }

private:
    struct State {
        detail::ObserverList<T> observers;
        bool stopped = false;
        std::exception_ptr error;
    };

    std::shared_ptr<State> _state;
};

}  // namespace rx
