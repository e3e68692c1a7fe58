#include "quarnsync/service/status_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <system_error>

namespace quarnsync {

namespace {

bool is_address(int family, const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(family, host.c_str(), buffer) == 1;
}

}  // namespace

std::string StatusAddress::text() const {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

StatusAddress parse_status_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) throw StatusAddressError("give HOST:PORT, such as 127.0.0.1:9100");
    const std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);

    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
        throw StatusAddressError("the port must be a number from 0 to 65535");
    }

    StatusAddress address;
    address.port = static_cast<std::uint16_t>(value);
    if (host.empty() || host == "localhost") {
        address.host = "127.0.0.1";
    } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        address.host = std::string(host.substr(1, host.size() - 2));
        if (!is_address(AF_INET6, address.host)) throw StatusAddressError("not an IPv6 address in brackets");
    } else {
        address.host = std::string(host);
        if (!is_address(AF_INET, address.host)) {
            throw StatusAddressError("the host must be an IP address (IPv6 in brackets), localhost or empty");
        }
    }
    return address;
}

}  // namespace quarnsync
