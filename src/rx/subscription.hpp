#pragma once

#include <functional>
#include <memory>

namespace rx {

// The handle of a running subscription. Releasing it detaches the observers it
// covers, cancels their scheduled work and releases every subscription added
// to it; releasing a second time does nothing. Copies share one state.
class Subscription {
public:
    // An open subscription with nothing to release yet.
    Subscription();
    // An open subscription that runs `teardown` once when released.
    explicit Subscription(std::function<void()> teardown);

    void dispose() const;
    bool is_disposed() const;

    // `child` is released together with this subscription, at once when this
    // one is released already.
    void add(const Subscription& child) const;
    // Forgets `child` without releasing it (for children that ended on their own).
    void remove(const Subscription& child) const;

    friend bool operator==(const Subscription&, const Subscription&) = default;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// One replaceable subscription, such as the pending timer of a debounce:
// setting a new one releases the previous one.
class SerialSubscription {
public:
    SerialSubscription();

    // Releases the current subscription and keeps `next` instead; releases
    // `next` at once when this holder is released already.
    void set(Subscription next) const;
    void dispose() const;
    // A subscription that releases this holder.
    Subscription as_subscription() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace rx
