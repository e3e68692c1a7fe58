#pragma once

#include "rx/subscription.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace rx {

// Where operators put deferred and timed work (start_with, just,
// from_iterable, debounce). The scheduler given to a final subscribe becomes
// the default of every operator of its chain.
class Scheduler {
public:
    // Seconds with fraction.
    using Duration = std::chrono::duration<double>;

    virtual ~Scheduler() = default;

    // Runs `action` in a later turn of the loop; releasing the result cancels it.
    virtual Subscription schedule(std::function<void()> action) = 0;
    // Runs `action` once `delay` has passed; a delay of 0 or less means the
    // next turn of the loop. Releasing the result cancels it.
    virtual Subscription schedule_after(Duration delay, std::function<void()> action) = 0;
};

using SchedulerPtr = std::shared_ptr<Scheduler>;

// The scheduler bound to the service's event loop: every action runs as a
// callback of that io_context, on the thread that runs it.
//
// A failure that escapes an action (a final subscriber's on_next throwing)
// is not a stream error: by default it propagates out of io_context::run(),
// after which run() may be called again and the streams carry on. With a
// failure handler the loop reports the failure there and keeps running.
class LoopScheduler final : public Scheduler {
public:
    using FailureHandler = std::function<void(std::exception_ptr)>;

    explicit LoopScheduler(boost::asio::io_context& loop, FailureHandler on_failure = {});

    Subscription schedule(std::function<void()> action) override;
    Subscription schedule_after(Duration delay, std::function<void()> action) override;

private:
    boost::asio::io_context& _loop;
    std::shared_ptr<const FailureHandler> _on_failure;
};

}  // namespace rx
