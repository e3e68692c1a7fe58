#include "support/interrupts.hpp"

#include "support/stop_request.hpp"

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace support {

namespace {

std::atomic<std::uint64_t> counted{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handler may only touch lock-free atomics");

// The handlers found in place, run after counting. Written before the
// counting handler is installed for a signal, read only by that handler.
struct sigaction chained[NSIG];

void count_and_chain(int signal, siginfo_t* info, void* context) {
    counted.fetch_add(1, std::memory_order_relaxed);
    request_stop();
    const struct sigaction& next = chained[signal];
    if ((next.sa_flags & SA_SIGINFO) != 0) {
        if (next.sa_sigaction != nullptr) next.sa_sigaction(signal, info, context);
    } else if (next.sa_handler == SIG_DFL) {
        // Nothing else handles it: the default action, once this handler returns.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    } else if (next.sa_handler != SIG_IGN) {
        next.sa_handler(signal);
    }
}

}  // namespace

void count_interrupts(std::initializer_list<int> signals) {
    for (const int signal : signals) {
        if (signal <= 0 || signal >= NSIG) continue;
        struct sigaction found;
        if (::sigaction(signal, nullptr, &found) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot read the handler of an interrupt");
        }
        // Counted already: chaining to itself would never end.
        if ((found.sa_flags & SA_SIGINFO) != 0 && found.sa_sigaction == &count_and_chain) continue;
        chained[signal] = found;
        struct sigaction counting;
        std::memset(&counting, 0, sizeof counting);
        counting.sa_sigaction = &count_and_chain;
        counting.sa_flags = SA_SIGINFO | (chained[signal].sa_flags & SA_RESTART);
        sigfillset(&counting.sa_mask);
        if (::sigaction(signal, &counting, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot count interrupts");
        }
    }
}

std::uint64_t interrupts_counted() { return counted.load(std::memory_order_relaxed); }

}  // namespace support
