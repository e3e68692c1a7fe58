// Controller hosts as operators type them. None of the tests throws; a valid
// host is a valid name or address, followed by a port of digits.
#include "quarnsync/delivery/host_validation.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view host(reinterpret_cast<const char*>(data), size);
    const bool valid = quarnsync::is_valid_host(host);
    if (quarnsync::is_valid_host(boost::json::value(host)) != valid) std::abort();

    const bool domain = quarnsync::is_valid_domain_name(host);
    const bool address = quarnsync::is_valid_ip_address(host);
    // A name or an address alone is a host.
    if ((domain || address) && !valid) std::abort();
    if (valid) {
        const std::size_t colon = host.rfind(':');
        const std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
        if (!quarnsync::is_valid_domain_name(name) && !quarnsync::is_valid_ip_address(name)) std::abort();
        if (colon != std::string_view::npos) {
            const std::string_view port = host.substr(colon + 1);
            if (port.size() < 2 || port.front() == '0' ||
                port.find_first_not_of("0123456789") != std::string_view::npos) {
                std::abort();
            }
        }
    }
    return 0;
}
