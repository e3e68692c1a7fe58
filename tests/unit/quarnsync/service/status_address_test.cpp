/*
 * Checks that parse_status_address splits an address into host and port, that text() joins them
 * again with brackets around IPv6, and that malformed input throws StatusAddressError. A missing
 * host and localhost both become 127.0.0.1.
 */
#include "quarnsync/service/status_address.hpp"

#include <gtest/gtest.h>

namespace quarnsync {
namespace {

TEST(StatusAddress, LoopbackUnlessAnotherAddressIsNamed) {
    struct Case {
        const char* given;
        const char* host;
        std::uint16_t port;
    };
    // The ports include both ends of the range, 0 and 65535; binding to port 0 lets the system
    // choose a free one.
    for (const Case c : {Case{":9100", "127.0.0.1", 9100}, Case{"localhost:0", "127.0.0.1", 0},
                         Case{"127.0.0.1:65535", "127.0.0.1", 65535}, Case{"0.0.0.0:9100", "0.0.0.0", 9100},
                         Case{"[::1]:9100", "::1", 9100}, Case{"[::]:1", "::", 1}}) {
        const StatusAddress address = parse_status_address(c.given);
        EXPECT_EQ(address.host, c.host) << c.given;
        EXPECT_EQ(address.port, c.port) << c.given;
    }
    EXPECT_EQ(parse_status_address("[::1]:9100").text(), "[::1]:9100");
    EXPECT_EQ(parse_status_address(":9100").text(), "127.0.0.1:9100");
}

TEST(StatusAddress, RefusesWhatIsNoAddressAndPort) {
    // "::1:9100" is refused since without brackets its last group could be part of the IPv6
    // address.
    for (const char* given : {"", "9100", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                              "127.0.0.1:91x", "::1:9100", "[::1]", "[127.0.0.1]:9100", "example.org:9100",
                              "127.0.0.256:80", " 127.0.0.1:80"}) {
        EXPECT_THROW(parse_status_address(given), StatusAddressError) << given;
    }
}

}  // namespace
}  // namespace quarnsync
