/*
 * Each sleep lists its Wait and suspends on that Wait's timer, while cancel marks and cuts the
 * waits listed at its start and then suspends until they have ended. A sleep leaves the list
 * through a scope guard, which also wakes the cancellers watching it. Nothing here locks, so calls
 * on one Sleeper must not run concurrently on different threads.
 */
#include "quarnsync/jobs/sleeper.hpp"

#include "quarnsync/jobs/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace asio = boost::asio;

namespace quarnsync {

// One pending wait; it stays alive while a canceller still watches for its end.
struct Sleeper::Wait {
    explicit Wait(const asio::any_io_executor& executor) : timer(executor) {}

    asio::steady_timer timer;
    bool cancelled = false;
    bool ended = false;
    std::list<asio::steady_timer*> watchers;

    // Cancelling a timer only queues its handler, so no watcher unlists itself while this loop
    // walks the list.
    void end() {
        ended = true;
        for (auto* watcher : watchers) {
            watcher->cancel();
        }
    }
};

namespace {

asio::awaitable<void> wait_for_end(std::shared_ptr<Sleeper::Wait> wait) {
    // The wait may have ended while cancel was suspended on an earlier one; a watcher added now
    // would never be woken.
    if (wait->ended) {
        co_return;
    }
    asio::steady_timer watcher(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    const auto position = wait->watchers.insert(wait->watchers.end(), &watcher);
    // The list points at a timer in this coroutine's frame, so the entry must go before the timer
    // does, even if the suspended frame is destroyed.
    struct Unlist {
        Sleeper::Wait& wait;
        std::list<asio::steady_timer*>::iterator position;
        ~Unlist() { wait.watchers.erase(position); }
    } unlist{*wait, position};
    co_await watcher.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Sleeper::Sleeper(double time_scale) : _time_scale(time_scale), _tasks(std::make_shared<Waits>()) {}

Sleeper::~Sleeper() = default;

asio::awaitable<void> Sleeper::sleep(double seconds) {
    auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
    // Zero, negative and NaN seconds all become a zero wait; 2 seconds at a scale of 0.001 lasts 2
    // ms.
    const std::chrono::duration<double> real_wait(seconds > 0 ? seconds * _time_scale : 0.0);
    wait->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(real_wait));
    // This copy is declared before the guard below, so the list still exists when the guard erases
    // from it.
    const auto tasks = _tasks;
    const auto position = tasks->insert(tasks->end(), wait);
    struct Remove {
        Waits& tasks;
        Waits::iterator position;
        ~Remove() {
            (*position)->end();
            tasks.erase(position);
        }
    } remove{*tasks, position};
    const auto [error] = co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A wait whose time ran out just before cancel() still counts as cut short.
    if (error || wait->cancelled) {
        throw_cancellation();
    }
}

asio::awaitable<void> Sleeper::cancel() {
    // Sleeps erase themselves from the list while this coroutine is suspended, so it walks a copy;
    // sleeps begun later are not cut.
    const std::vector<std::shared_ptr<Wait>> waits(_tasks->begin(), _tasks->end());
    for (const auto& wait : waits) {
        wait->cancelled = true;
        wait->timer.cancel();
    }
    for (const auto& wait : waits) {
        co_await wait_for_end(wait);
    }
}

}  // namespace quarnsync
