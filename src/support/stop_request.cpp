/*
 * Holds one process-wide stop flag, settable from a signal handler, which blocking code polls
 * along with an optional probe whose positive answer is stored in the flag.
 */
#include "support/stop_request.hpp"

#include <atomic>
#include <chrono>
#include <utility>

namespace support {

namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

// Touched on the loop thread only.
std::function<bool()> probe;
std::chrono::steady_clock::time_point last_probe{};
constexpr auto probe_interval = std::chrono::milliseconds(20);

}  // namespace

// Relaxed order is enough, as the flag publishes no other data.
void request_stop() noexcept { requested.store(true, std::memory_order_relaxed); }

bool stop_requested() noexcept { return requested.load(std::memory_order_relaxed); }

void withdraw_stop_request() noexcept { requested.store(false, std::memory_order_relaxed); }

void set_stop_probe(std::function<bool()> check) {
    probe = std::move(check);
    last_probe = {};
}

bool should_give_way() {
    if (stop_requested()) return true;
    if (!probe) return false;
    const auto now = std::chrono::steady_clock::now();
    // After a probe at 100 ms, a call at 115 ms returns false unasked; one at 120 ms probes again.
    if (now - last_probe < probe_interval) return false;
    last_probe = now;
    // Asked from inside a C library's callback: nothing may leave it.
    bool found = false;
    try {
        found = probe();
    } catch (...) {
    }
    if (!found) return false;
    // Later calls return at the first check, without probing, until the request is withdrawn.
    request_stop();
    return true;
}

}  // namespace support
