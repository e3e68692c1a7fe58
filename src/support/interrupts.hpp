#pragma once

#include <cstdint>
#include <initializer_list>

// Interrupts (SIGINT, SIGTERM) as a blocking call sees them: it cannot run
// the event loop that handles them, but it can give way when one arrives.
// Every interrupt counted is a request to stop (support/stop_request).
namespace support {

// Counts every arrival of the given signals in a handler put in front of
// the one installed for each of them now, which still runs after it. When
// that handler is later replaced (restored to the default), counting ends.
void count_interrupts(std::initializer_list<int> signals);

// The interrupts counted so far. A call that took the count when it began
// has been interrupted once the count differs.
std::uint64_t interrupts_counted();

}  // namespace support
