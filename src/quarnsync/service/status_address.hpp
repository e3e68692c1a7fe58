#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarnsync {

// Where the status server listens: an IP address and a port (0: one the
// system picks).
struct StatusAddress {
    std::string host;  // an IPv4 or IPv6 literal, without brackets
    std::uint16_t port = 0;

    // "127.0.0.1:9100", "[::1]:9100".
    std::string text() const;
    friend bool operator==(const StatusAddress&, const StatusAddress&) = default;
};

// The operator's address is refused; the text says why.
class StatusAddressError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Reads "HOST:PORT": HOST an IPv4 address, an IPv6 address in brackets,
// "localhost", or nothing for the loopback address 127.0.0.1.
StatusAddress parse_status_address(std::string_view text);

}  // namespace quarnsync
