#pragma once

#include "rx/detail/observer_list.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/subscription.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace rx {

namespace detail {

// The one upstream connection of a shared stream and its subscribers. It is
// owned by the upstream chain it listens to and by the shared Observable, and
// does not own the source itself: the source owns its observers, and an owner
// in the other direction would keep both alive for good.
template <class T>
class Shared : public std::enable_shared_from_this<Shared<T>> {
public:
    void subscribe(const Observer<T>& observer, const Observable<T>& source) {
        const auto id = _observers.add(observer);
        observer.subscription().add(
            Subscription([weak_self = this->weak_from_this(), id] {
                if (auto self = weak_self.lock()) {
                    self->leave(id);
                }
            }));
        if (_connected || observer.is_stopped()) {
            return;
        }
        // The first subscriber connects, with its scheduler as the default
        // of the upstream chain.
        _connected = true;
        _upstream = Subscription();
        auto self = this->shared_from_this();
        source.subscribe(Observer<T>([self](const T& value) { self->_observers.on_next(value); },
                                      [self](std::exception_ptr error) { self->end(error); },
                                      [self] { self->end(nullptr); }, _upstream,
                                      observer.scheduler()));
    }

private:
    // The last subscriber leaving disconnects; a later one connects anew.
    void leave(typename ObserverList<T>::Id id) {
        _observers.remove(id);
        if (_connected && _observers.empty()) {
            disconnect();
        }
    }

    void end(std::exception_ptr error) {
        disconnect();
        if (error) {
            _observers.on_error(error);
        } else {
            _observers.on_completed();
        }
    }

    void disconnect() {
        _connected = false;
        auto upstream = std::exchange(_upstream, Subscription());
        upstream.dispose();
    }

    ObserverList<T> _observers;
    Subscription _upstream;
    bool _connected = false;
};

}  // namespace detail

// One upstream subscription for any number of subscribers: the first
// subscriber connects the source, every emission reaches all current
// subscribers in subscription order, so upstream work runs once per emission.
// When the last subscriber leaves, the source is released.
inline auto share() {
    return []<class T>(const Observable<T>& source) {
        auto shared = std::make_shared<detail::Shared<T>>();
        return Observable<T>(
            [shared, source](const Observer<T>& down) { shared->subscribe(down, source); });
    };
}

}  // namespace rx
