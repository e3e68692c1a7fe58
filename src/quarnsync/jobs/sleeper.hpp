#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <memory>

namespace quarnsync {

// Timed waits on the event loop that can all be cut short at once.
class Sleeper {
public:
    // Every wait lasts `time_scale` real seconds per second asked for; tests
    // shrink it to run long retry schedules in milliseconds.
    explicit Sleeper(double time_scale = 1.0);
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Waits `seconds`. When cut short by cancel(), or when the waiting task is
    // cancelled, the caller sees a cancellation (see is_cancellation).
    boost::asio::awaitable<void> sleep(double seconds);

    // Cuts every pending wait short and returns when all of them have ended;
    // at once when none is pending. The caller does not see the cancellation.
    boost::asio::awaitable<void> cancel();

    // The number of waits now pending.
    std::size_t pending() const { return _tasks->size(); }

    struct Wait;
    using Waits = std::list<std::shared_ptr<Wait>>;

private:
    double _time_scale;
    // Shared with the waits, which may outlive the sleeper when the loop is
    // torn down with waits still pending.
    std::shared_ptr<Waits> _tasks;
};

}  // namespace quarnsync
