/*
 * Implements both handles as shared state with a one-way disposed flag. Releasing a Subscription
 * runs its own teardown, then its children in the order they were added; a SerialSubscription
 * holds one current child and releases it on replacement or disposal.
 */
#include "rx/subscription.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace rx {

struct Subscription::State {
    bool disposed = false;
    std::function<void()> teardown;
    std::vector<Subscription> children;
};

Subscription::Subscription() : _state(std::make_shared<State>()) {}

Subscription::Subscription(std::function<void()> teardown) : Subscription() {
    _state->teardown = std::move(teardown);
}

void Subscription::dispose() const {
    if (_state->disposed) {
        return;
    }
    // Set before any teardown runs, so a nested dispose() returns at once and a child added
    // meanwhile is released immediately.
    _state->disposed = true;
    // Taken out first: a teardown may add to or release this subscription again.
    auto teardown = std::exchange(_state->teardown, {});
    auto children = std::exchange(_state->children, {});
    if (teardown) {
        teardown();
    }
    for (const auto& child : children) {
        child.dispose();
    }
}

bool Subscription::is_disposed() const { return _state->disposed; }

void Subscription::add(const Subscription& child) const {
    if (_state->disposed) {
        child.dispose();
        return;
    }
    // A subscription holding itself as a child would be a shared_ptr cycle that keeps its state
    // alive.
    if (child._state != _state) {
        _state->children.push_back(child);
    }
}

void Subscription::remove(const Subscription& child) const {
    auto& children = _state->children;
    // Equality compares the shared state pointer, so a copy of the child matches too, and a child
    // added twice is removed twice.
    children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

struct SerialSubscription::State {
    bool disposed = false;
    Subscription current;
};

SerialSubscription::SerialSubscription() : _state(std::make_shared<State>()) {}

void SerialSubscription::set(Subscription next) const {
    if (_state->disposed) {
        next.dispose();
        return;
    }
    // `next` is in place before the previous teardown runs, so a teardown that calls set()
    // replaces the new one.
    auto previous = std::exchange(_state->current, std::move(next));
    previous.dispose();
}

void SerialSubscription::dispose() const {
    if (_state->disposed) {
        return;
    }
    _state->disposed = true;
    _state->current.dispose();
}

Subscription SerialSubscription::as_subscription() const {
    return Subscription([holder = *this] { holder.dispose(); });
}

}  // namespace rx
