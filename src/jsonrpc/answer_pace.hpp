#pragma once

#include "jsonrpc/errors.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace jsonrpc {

// The slowest pace at which an answer is still read, in bytes per second.
inline constexpr std::uint64_t answer_pace_floor = 1024;

// Watches an answer as it arrives, so that a peer that sends it a byte now
// and then cannot hold a call for ever while each byte restarts the wait.
// From the first byte on, the answer is measured in consecutive windows as
// long as the time-out: a window in which the answer is still unfinished and
// brought less than the floor's share (floor times window) ends the call.
// An answer that ends within a window is never cut however small it is, and
// before the first byte only the time-out of the wait applies.
class AnswerPace {
public:
    using Clock = std::chrono::steady_clock;

    explicit AnswerPace(Clock::duration window, std::uint64_t floor = answer_pace_floor);

    // `received`: the bytes of the answer that have arrived in all by `now`.
    // False once a window that ended before `now` fell short; bytes seen at
    // `now` count for the window that is open then.
    bool keeps_pace(Clock::time_point now, std::uint64_t received);

    Clock::duration window() const { return _window; }
    std::uint64_t floor() const { return _floor; }

private:
    Clock::duration _window;
    std::uint64_t _floor;
    std::uint64_t _share;
    bool _began = false;
    Clock::time_point _window_start{};
    std::uint64_t _at_window_start = 0;
    std::uint64_t _seen = 0;
};

// The failure of an answer from `peer` ("host:port") that fell below the pace.
TransportError answer_too_slow(std::string_view peer, const AnswerPace& pace);

}  // namespace jsonrpc
