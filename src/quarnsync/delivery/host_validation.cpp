/*
 * Decides by hand-written scanning, without allocation or exceptions, whether a text can serve as
 * a controller address. The host test cuts off a port at the first colon, then accepts the rest if
 * it is either a dotted quad or a domain name. Only lower-case ASCII passes, since nothing here
 * folds case.
 */
#include "quarnsync/delivery/host_validation.hpp"

namespace quarnsync {

namespace {

constexpr std::size_t max_label_length = 63;

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_lower_letter(c) || is_digit(c); }

// A label before a dot: optional "xn--", then runs of [a-z0-9] joined by single hyphens.
bool is_valid_dotted_label(std::string_view label) {
    if (label.empty() || label.size() > max_label_length) {
        return false;
    }
    // Without the prefix, "xn--..." fails on the double hyphen, so trying the
    // prefix first accepts exactly what the optional group accepts.
    if (label.starts_with("xn--")) {
        label.remove_prefix(4);
    }
    // A bare "xn--" is empty by now and fails here.
    if (label.empty() || label.front() == '-' || label.back() == '-') {
        return false;
    }
    char previous = '\0';
    for (const char c : label) {
        if (c == '-') {
            if (previous == '-') {
                return false;
            }
        } else if (!is_lower_alnum(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

// Letters only, so a final label such as "xn--abc" or "c0m" is refused.
bool is_valid_final_label(std::string_view label) {
    if (label.size() < 2 || label.size() > max_label_length) {
        return false;
    }
    for (const char c : label) {
        if (!is_lower_letter(c)) {
            return false;
        }
    }
    return true;
}

bool is_valid_octet(std::string_view part) {
    if (part.empty() || part.size() > 3) {
        return false;
    }
    // With at most three digits the value stays below 1000 and cannot overflow.
    int value = 0;
    for (const char c : part) {
        if (!is_digit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

// Two or more digits, the first not 0.
bool is_valid_port(std::string_view port) {
    if (port.size() < 2 || port.front() < '1' || port.front() > '9') {
        return false;
    }
    for (const char c : port) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_valid_domain_name(std::string_view content) {
    const auto last_dot = content.rfind('.');
    if (last_dot == std::string_view::npos) {
        return false;
    }
    if (!is_valid_final_label(content.substr(last_dot + 1))) {
        return false;
    }
    // The last dot stays in, so each find in the loop succeeds: "a.b-c.de" leaves "a.b-c.", which
    // is eaten as "a" and then "b-c". A leading or doubled dot gives an empty label and fails.
    std::string_view dotted = content.substr(0, last_dot + 1);
    while (!dotted.empty()) {
        const auto dot = dotted.find('.');
        if (!is_valid_dotted_label(dotted.substr(0, dot))) {
            return false;
        }
        dotted.remove_prefix(dot + 1);
    }
    return true;
}

bool is_valid_ip_address(std::string_view content) {
    for (int index = 0; index < 3; ++index) {
        const auto dot = content.find('.');
        if (dot == std::string_view::npos || !is_valid_octet(content.substr(0, dot))) {
            return false;
        }
        content.remove_prefix(dot + 1);
    }
    // What follows the third dot must be one octet: "1.2.3.4.5" leaves "4.5", which fails on the
    // dot.
    return is_valid_octet(content);
}

bool is_valid_host(std::string_view host) {
    std::string_view name = host;
    // Everything after the first colon counts as the port, so "a.de:" and "a.de:80:1" both fail.
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        if (!is_valid_port(host.substr(colon + 1))) {
            return false;
        }
    }
    if (name.empty()) {
        return false;
    }
    return is_valid_ip_address(name) || is_valid_domain_name(name);
}

bool is_valid_host(const boost::json::value& host) {
    const auto* text = host.if_string();
    return text != nullptr && is_valid_host(std::string_view(*text));
}

}  // namespace quarnsync
