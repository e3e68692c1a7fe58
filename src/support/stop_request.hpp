#pragma once

#include <functional>

// The service's decision to end, as the blocking calls that hold the event
// loop see it. A blocking call cannot run the loop that learns of an end (an
// interrupt, the server's quit announcement, a closed channel, a failure), so
// it asks here before it starts and while it waits, and gives way at once.
namespace support {

// Safe to call from a signal handler.
void request_stop() noexcept;
bool stop_requested() noexcept;
// For a new start in the same process.
void withdraw_stop_request() noexcept;

// A check of an end that has arrived but that the loop has not read yet (the
// quit announcement lying in the notification channel's socket). It runs on
// the loop thread, in the middle of a blocking call; an empty one removes it.
void set_stop_probe(std::function<bool()> probe);

// Whether a blocking call gives way now: an end was requested, or the probe
// finds one (which then counts as requested). The probe runs at most every
// few tens of milliseconds, however often this is asked.
bool should_give_way();

}  // namespace support
