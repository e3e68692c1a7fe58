/*
 * Thins out a stream of change reports before they reach the send callback. changed() either runs
 * hand_on() at once or arms one timer for the rest of the interval, whose handler runs it later.
 * That handler holds the shared State only weakly, so a pending wait never keeps it alive.
 */
#include "quarnsync/service/status_line.hpp"

#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <utility>

namespace quarnsync {

struct StatusLine::State {
    State(boost::asio::any_io_executor executor, Make make, Send send, std::chrono::milliseconds interval)
        : timer(std::move(executor)), make(std::move(make)), send(std::move(send)), interval(interval) {}

    void hand_on() {
        if (closed) return;
        std::string line = make();
        // An unchanged line leaves the time of the last send alone, so it does not delay the next
        // real change.
        if (line == sent) return;
        sent = std::move(line);
        last = std::chrono::steady_clock::now();
        send(sent);
    }

    boost::asio::steady_timer timer;
    Make make;
    Send send;
    std::chrono::milliseconds interval;
    std::string sent;
    std::optional<std::chrono::steady_clock::time_point> last;
    bool waiting = false;
    bool closed = false;
};

StatusLine::StatusLine(boost::asio::any_io_executor executor, Make make, Send send,
                       std::chrono::milliseconds interval)
    : _state(std::make_shared<State>(std::move(executor), std::move(make), std::move(send), interval)) {}

StatusLine::~StatusLine() { close(); }

void StatusLine::changed() {
    State& state = *_state;
    if (state.closed || state.waiting) return;
    const auto now = std::chrono::steady_clock::now();
    if (!state.last || now - *state.last >= state.interval) {
        state.hand_on();
        return;
    }
    // With a 1000 ms interval and a send at 0, changes at 300 and 700 ms share one timer: make()
    // runs once, at 1000 ms.
    state.waiting = true;
    state.timer.expires_at(*state.last + state.interval);
    state.timer.async_wait([weak = std::weak_ptr<State>(_state)](const boost::system::error_code& error) {
        const auto held = weak.lock();
        if (!held) return;
        held->waiting = false;
        if (!error) held->hand_on();
    });
}

void StatusLine::close() {
    // The flag also stops a handler that was already queued when the timer is cancelled.
    _state->closed = true;
    _state->timer.cancel();
}

}  // namespace quarnsync
