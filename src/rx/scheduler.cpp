/*
 * Turns actions into callbacks on the io_context and returns a Subscription whose teardown sets a
 * flag shared with the queued callback. Immediate work is posted, delayed work waits on a
 * steady_timer, and both paths end in run_action, which settles where an escaping exception goes.
 */
#include "rx/scheduler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <utility>

namespace rx {

namespace {

using Handler = std::shared_ptr<const LoopScheduler::FailureHandler>;

// `on_failure` itself is never null, since the constructor allocates it; the function inside may
// be empty. An exception thrown by that function is not caught here.
void run_action(const std::function<void()>& action, const Handler& on_failure) {
    if (!*on_failure) {
        action();
        return;
    }
    std::exception_ptr failure;
    try {
        action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        (*on_failure)(failure);
    }
}

}  // namespace

LoopScheduler::LoopScheduler(boost::asio::io_context& loop, FailureHandler on_failure)
    : _loop(loop), _on_failure(std::make_shared<const FailureHandler>(std::move(on_failure))) {}

Subscription LoopScheduler::schedule(std::function<void()> action) {
    // A posted handler cannot be withdrawn, so cancelling only marks it.
    auto cancelled = std::make_shared<bool>(false);
    // The callback keeps its own reference to the failure handler instead of `this`, so it can run
    // after the scheduler is gone.
    boost::asio::post(_loop, [cancelled, action = std::move(action), on_failure = _on_failure] {
        if (!*cancelled) {
            run_action(action, on_failure);
        }
    });
    return Subscription([cancelled] { *cancelled = true; });
}

Subscription LoopScheduler::schedule_after(Duration delay, std::function<void()> action) {
    if (delay <= Duration::zero()) {
        return schedule(std::move(action));
    }
    // Rounded up so the action never runs early: with nanosecond ticks, 1.5 ns becomes 2 ns.
    auto timer = std::make_shared<boost::asio::steady_timer>(
        _loop, std::chrono::ceil<boost::asio::steady_timer::duration>(delay));
    // A timer that has already expired runs its handler with success even
    // after cancel(); the flag keeps a released action from running then.
    auto cancelled = std::make_shared<bool>(false);
    timer->async_wait([timer, cancelled, action = std::move(action),
                       on_failure = _on_failure](const boost::system::error_code& error) {
        if (!error && !*cancelled) {
            run_action(action, on_failure);
        }
    });
    // Weak because the pending wait already owns the timer; a subscription kept after the action
    // ran does not hold it.
    return Subscription([cancelled, weak_timer = std::weak_ptr(timer)] {
        *cancelled = true;
        if (auto pending = weak_timer.lock()) {
            pending->cancel();
        }
    });
}

}  // namespace rx
