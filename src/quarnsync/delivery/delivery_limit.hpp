#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace quarnsync {

// Lets at most a given number of controller calls be in flight at once; the
// others wait for a place in the order in which they asked. Lives on the
// event-loop thread.
class DeliveryLimit {
public:
    struct State;

    // A place held while a call is in flight; it goes to the next waiter when
    // the slot goes.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        friend class DeliveryLimit;
        explicit Slot(std::shared_ptr<State> state) : _state(std::move(state)) {}
        void _release();

        std::shared_ptr<State> _state;
    };

    explicit DeliveryLimit(std::size_t limit);
    DeliveryLimit(const DeliveryLimit&) = delete;
    DeliveryLimit& operator=(const DeliveryLimit&) = delete;

    // Waits for a free place. A waiter cut short by close() or by the
    // cancellation of its task sees a cancellation (is_cancellation_failure).
    boost::asio::awaitable<Slot> acquire();

    // Cuts every wait short; later acquires fail at once with a cancellation.
    // Places held stay held until their slots go.
    void close();

    std::size_t limit() const;
    std::size_t in_flight() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<State> _state;
};

}  // namespace quarnsync
