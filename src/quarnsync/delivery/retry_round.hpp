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
    using MakeDelivery = std::function<std::shared_ptr<RetryHandler>()>;

    // `on_start` runs when the wait is over, just before the delivery is made.
    RetryRound(std::chrono::seconds wait, std::function<void()> on_start, MakeDelivery make_delivery);

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> cancel();

private:
    std::chrono::seconds _wait;
    std::function<void()> _on_start;
    MakeDelivery _make_delivery;
    Sleeper _sleeper;
    std::shared_ptr<RetryHandler> _delivery;
    bool _cancelled = false;
};

// The wait before the next round after `failed_deliveries` failed deliveries
// in a row (at least 1): `base`, doubled after each further failure, up to one
// hour (or `base`, when that is longer).
std::chrono::seconds retry_round_wait(std::chrono::seconds base, int failed_deliveries);

}  // namespace quarnsync
