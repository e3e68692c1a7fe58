#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarnsync {

// Settings of the updater from the command line and the deployment.
struct UpdaterOptions {
    bool keep_default_authpoint = false;
    bool keep_inexistent_authpoints = false;
    std::chrono::seconds client_timeout{300};
    // No built-in value; absent when the deployment configures none.
    std::optional<std::string> default_controller_password;
    // File of trusted certificates for controllers; absent: the system's.
    std::optional<std::string> controller_ca_file;
    // The largest answer taken from a controller, in bytes. An answer carries
    // identity, access objects, property definitions and messages, far less
    // than this; more is refused before it is held in memory.
    std::uint64_t controller_answer_limit = std::uint64_t{256} << 20;
    // 1: each delivery is a blocking call on the loop, one after another.
    // More: up to that many controller calls in flight at once on the
    // non-blocking transport, while the loop goes on.
    std::size_t parallel_deliveries = 1;
    // A controller whose delivery failed is delivered again after this wait,
    // doubled after each further failure; absent: only a new pass delivers it.
    std::optional<std::chrono::seconds> retry_failed{};
};

}  // namespace quarnsync
