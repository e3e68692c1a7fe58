#pragma once

#include "quarnsync/jobs/retry_handler.hpp"
#include "quarnsync/jobs/sleeper.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace quarnsync {

// A further round of a delivery that failed: a job that waits, then runs a
// new delivery with the usual attempts. Stopped like any delivery job: while
// it waits, the wait ends and nothing is delivered.
class RetryRound {
public:
    // Called when the wait is over; yields the delivery to run, or null when
    // there is nothing to deliver any more.
    using Start = std::function<std::shared_ptr<RetryHandler>()>;

    RetryRound(std::chrono::seconds wait, Start start);

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> cancel();

private:
    std::chrono::seconds _wait;
    Start _start;
    Sleeper _sleeper;
    std::shared_ptr<RetryHandler> _delivery;
    bool _cancelled = false;
};

// The wait before the next round after `failed_deliveries` failed deliveries
// in a row (at least 1): `base`, doubled after each further failure, up to one
// hour (or `base`, when that is longer).
std::chrono::seconds retry_round_wait(std::chrono::seconds base, int failed_deliveries);

}  // namespace quarnsync
