#pragma once

#include "rx/observer.hpp"
#include "rx/subscription.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace rx::detail {

// The subscribers of a hot stream (subject, shared stream) in subscription
// order. A value reaches the observers present when its delivery began; one
// that leaves during a delivery gets nothing more. No value is copied per
// observer.
template <class T>
class ObserverList {
public:
    using Id = std::uint64_t;

    Id add(Observer<T> observer) {
        const Id id = ++_last_id;
        _entries.push_back(Entry{id, std::move(observer), true});
        return id;
    }

    void remove(Id id) {
        auto found = std::find_if(_entries.begin(), _entries.end(),
                                  [id](const Entry& entry) { return entry.id == id; });
        if (found == _entries.end()) {
            return;
        }
        if (_delivering > 0) {
            // Erased when the delivery ends; the loop below indexes the vector.
            found->present = false;
        } else {
            _entries.erase(found);
        }
    }

    bool empty() const {
        return std::none_of(_entries.begin(), _entries.end(),
                            [](const Entry& entry) { return entry.present; });
    }

    std::size_t size() const {
        return static_cast<std::size_t>(std::count_if(
            _entries.begin(), _entries.end(), [](const Entry& entry) { return entry.present; }));
    }

    void on_next(const T& value) {
        deliver([&value](const Observer<T>& observer) { observer.on_next(value); });
    }

    // Ends every present observer; the list is empty afterwards.
    void on_error(std::exception_ptr error) {
        auto ending = take_all();
        for (const auto& observer : ending) {
            observer.on_error(error);
        }
    }

    void on_completed() {
        auto ending = take_all();
        for (const auto& observer : ending) {
            observer.on_completed();
        }
    }

private:
    struct Entry {
        Id id;
        Observer<T> observer;
        bool present;
    };

    // Keeps the count right and drops departed entries even when an
    // observer's handler throws.
    struct Delivery {
        ObserverList& list;
        explicit Delivery(ObserverList& owner) : list(owner) { ++list._delivering; }
        ~Delivery() {
            if (--list._delivering == 0) {
                std::erase_if(list._entries, [](const Entry& entry) { return !entry.present; });
            }
        }
    };

    template <class Action>
    void deliver(Action action) {
        Delivery delivery(*this);
        const std::size_t count = _entries.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (_entries[i].present) {
                // A copy: the handler may add observers and so move the vector.
                Observer<T> observer = _entries[i].observer;
                action(observer);
            }
        }
    }

    std::vector<Observer<T>> take_all() {
        std::vector<Observer<T>> ending;
        for (auto& entry : _entries) {
            if (entry.present) {
                ending.push_back(entry.observer);
                entry.present = false;
            }
        }
        if (_delivering == 0) {
            _entries.clear();
        }
        return ending;
    }

    std::vector<Entry> _entries;
    Id _last_id = 0;
    int _delivering = 0;
};

}  // namespace rx::detail
