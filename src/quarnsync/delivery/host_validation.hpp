#pragma once

#include <boost/json/value.hpp>

#include <string_view>

// Whether an operator-typed controller host (name or name:port) can be used as
// a controller's address. None of these tests throws; malformed input is invalid.
namespace quarnsync {

// Lower-case dotted labels ending in a label of 2 to 63 letters; each dotted
// label is 1 to 63 characters, may start with "xn--" and otherwise is runs of
// letters and digits joined by single hyphens. At least one dot is required.
bool is_valid_domain_name(std::string_view content);

// Dotted quad of numbers 0 to 255, each one to three digits (leading zeros allowed).
bool is_valid_ip_address(std::string_view content);

// Non-empty name[:port] whose name is an IPv4 address or a domain name; the port
// has two or more digits, no leading zero and no upper bound.
bool is_valid_host(std::string_view host);

// As above for a property value: null and anything but a string are invalid.
bool is_valid_host(const boost::json::value& host);

}  // namespace quarnsync
