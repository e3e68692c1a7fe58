/*
 * Checks the validators for domain names, IPv4 addresses and hosts against tables of texts with
 * the expected answers. The first table puts its texts through both name checks, since a text may
 * be one, the other or neither; no row expects both. The second table covers a name or address
 * with an optional port, and the last test passes JSON values to the same host check.
 */
#include "quarnsync/delivery/host_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnsync {
namespace {

struct NameCase {
    std::string name;
    bool domain_name;
    bool ip_address;
};

// Parentheses are needed: braces would take the two arguments as a list of characters.
std::string label(std::size_t length) { return std::string(length, 'a'); }

// repeated("a.", 3) gives "a.a.a.". With 100000 repeats the texts exceed 200000 characters, on
// which a matcher that recursed for each label could run out of stack.
std::string repeated(std::string_view part, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index) {
        text += part;
    }
    return text;
}

// A domain name needs two or more labels of at most 63 characters, in lower case, with single
// hyphens inside. The prefix "xn--" is the exception for a double hyphen and counts towards the
// length: 4 + 59 = 63 passes, 4 + 60 = 64 does not. The last label is 2 to 63 letters, which keeps
// "1.2.3.4.lan" a name.
TEST(HostValidation, NamesAreDomainNamesOrAddressesExactlyByTheirPatterns) {
    const std::vector<NameCase> cases = {
        {"example.com", true, false},
        {"sub.example.com", true, false},
        {"a.bc", true, false},
        {"a-b.c-d.example.org", true, false},
        {"0.example.org", true, false},
        {"1.2.3.4.lan", true, false},
        {"xn--bcher-kva.example", true, false},
        {"xn--abc123.de", true, false},
        {"xn-a.de", true, false},
        {label(63) + ".com", true, false},
        {"example." + std::string(63, 'z'), true, false},
        {"xn--" + label(59) + ".com", true, false},
        {repeated("a.", 100000) + "com", true, false},
        {"Example.com", false, false},
        {"example.Com", false, false},
        {"localhost", false, false},
        {"ex_ample.com", false, false},
        {"example.c", false, false},
        {"example.com1", false, false},
        {"example.c0m", false, false},
        {"-a.com", false, false},
        {"a-.com", false, false},
        {"a--b.com", false, false},
        {"xn--.com", false, false},
        {"xn---a.com", false, false},
        {"xn--a-.com", false, false},
        {".com", false, false},
        {"a..com", false, false},
        {"example.com.", false, false},
        {label(64) + ".com", false, false},
        {"xn--" + label(60) + ".com", false, false},
        {"example." + std::string(64, 'z'), false, false},
        {label(100000) + ".com", false, false},
        {"example.com\n", false, false},
        {"exa mple.com", false, false},
        {"", false, false},
        {"192.168.10.20", false, true},
        {"0.0.0.0", false, true},
        {"255.255.255.255", false, true},
        {"010.001.0.199", false, true},
        {"249.250.251.252", false, true},
        {"256.1.1.1", false, false},
        {"1.1.1.300", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.0255", false, false},
        {"1.2..4", false, false},
        {"1.2.3.4\n", false, false},
        {"-1.2.3.4", false, false},
        {"1.2.3.a", false, false},
    };
    for (const auto& [name, domain_name, ip_address] : cases) {
        // Keeps a failing row of 100000 characters or more from flooding the test output.
        const std::string shown = name.size() > 80 ? name.substr(0, 80) + "..." : name;
        EXPECT_EQ(is_valid_domain_name(name), domain_name) << shown;
        EXPECT_EQ(is_valid_ip_address(name), ip_address) << shown;
    }
}

struct HostCase {
    std::string host;
    bool valid;
};

TEST(HostValidation, HostIsANameWithAnOptionalPortOfTwoOrMoreDigits) {
    // The port is judged as text, not as a number: it starts with a digit other than 0 and has at
    // least one more, so "80" passes while "8" and "0443" fail, and thirty digits are accepted.
    // The part before the colon follows the rules of the table above, so "localhost" fails with a
    // port too.
    const std::vector<HostCase> cases = {
        {"192.168.10.20", true},
        {"192.168.10.20:8443", true},
        {"192.168.10.20:80", true},
        {"10.0.0.1:99999", true},
        {"10.0.0.1:123456789012345678901234567890", true},
        {"controller.example.com", true},
        {"controller.example.com:8443", true},
        {"1.2.3.4.lan:10", true},
        {"192.168.10.20:8", false},
        {"192.168.10.20:0443", false},
        {"192.168.10.20:", false},
        {"192.168.10.20:80:1", false},
        {"192.168.10.20:8o", false},
        {"192.168.10.20:80\n", false},
        {":8443", false},
        {"", false},
        {"256.1.1.1", false},
        {"localhost:8443", false},
        {"Controller.example.com", false},
        {"[::1]:8443", false},
        {"::1", false},
        {"https://controller.example.com", false},
        {"controller.example.com/path", false},
        {repeated("a.", 100000) + "com:8443", true},
    };
    for (const auto& [host, valid] : cases) {
        EXPECT_EQ(is_valid_host(host), valid) << host.substr(0, 80);
    }
}

TEST(HostValidation, PropertyValuesOtherThanTextsAreInvalidHosts) {
    EXPECT_TRUE(is_valid_host(boost::json::value("192.168.10.20:8443")));
    EXPECT_FALSE(is_valid_host(boost::json::value(nullptr)));
    EXPECT_FALSE(is_valid_host(boost::json::value("")));
    // A number or a boolean gives false instead of throwing, so a caller can pass a property value
    // without checking its kind first.
    EXPECT_FALSE(is_valid_host(boost::json::value(8443)));
    EXPECT_FALSE(is_valid_host(boost::json::value(true)));
}

}  // namespace
}  // namespace quarnsync
