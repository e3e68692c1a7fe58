/*
 * A plain record of the service's state, times and counters; a new one reads as starting, with its
 * start time taken at construction and its counts at zero.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnsync {

// What the service knows of itself for the operators, beside the controllers.
struct ServiceStatus {
    using Clock = std::chrono::system_clock;

    enum class State { starting, running, stopping };

    State state = State::starting;
    Clock::time_point started = Clock::now();
    bool channel_registered = false;
    std::uint64_t notifications = 0;
    // Empty by default, which keeps "none so far" apart from any real time.
    std::optional<Clock::time_point> last_notification;
    std::uint64_t pipeline_failures = 0;
    std::uint64_t reloads = 0;

    static constexpr std::string_view state_name(State state) {
        switch (state) {
        case State::starting: return "starting";
        case State::running: return "running";
        case State::stopping: return "stopping";
        }
        return "starting";
    }
};

}  // namespace quarnsync
