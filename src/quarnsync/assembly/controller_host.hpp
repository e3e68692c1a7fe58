#pragma once

#include <boost/json/value.hpp>

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quarnsync {

// A controller host: the value of a controller access point's Controller/Host
// property. It keys the access point's dataset in the table, the
// controller's state and its delivery job, and addresses the controller.
//
// Normally a text; none for a controller access point without a host value,
// which stays apart from the empty text. A value of another kind (a broken
// site) is kept as it is and known by its JSON text: it never addresses a
// controller.
class ControllerHost {
public:
    // None: no host value.
    ControllerHost() = default;
    // A text is a host: the address of a controller.
    ControllerHost(std::string text);  // NOLINT
    ControllerHost(const char* text) : ControllerHost(std::string(text)) {}  // NOLINT
    // The host a property value gives; null is none.
    static ControllerHost of(const boost::json::value& value);

    bool is_none() const { return kind() == Kind::none; }
    bool is_text() const { return kind() == Kind::text; }
    // None or the empty text: a host nobody has set.
    bool is_unconfigured() const { return is_none() || (is_text() && text().empty()); }

    // Gives `hosts` copies of their texts in one block: a table of them is
    // then copied (with every pass) without a trip to memory for each host.
    // The block stays while any of them does.
    static void keep_together(std::span<ControllerHost* const> hosts);

    // A copy with data of its own, for one kept long after its table: it
    // holds no block of keep_together() alive.
    ControllerHost kept_apart() const;

    // A text host's text, another value's JSON text; empty for none.
    const std::string& text() const { return _data != nullptr ? _data->text : no_text; }
    // The value as the property holds it; null for none.
    boost::json::value to_json() const;

    friend bool operator==(const ControllerHost& left, const ControllerHost& right) {
        return left._data == right._data || (left.kind() == right.kind() && left.text() == right.text());
    }
    friend std::strong_ordering operator<=>(const ControllerHost& left, const ControllerHost& right) {
        if (const auto kinds = left.kind() <=> right.kind(); kinds != 0) return kinds;
        return left.text() <=> right.text();
    }

private:
    enum class Kind : std::uint8_t { none, text, other };
    struct Data {
        Kind kind;
        std::string text;
        // The value of another kind, as it came.
        boost::json::value other;
    };

    Kind kind() const { return _data != nullptr ? _data->kind : Kind::none; }

    // Shared by the copies: every pass hands on a table of all the hosts,
    // which then costs no copy of their texts.
    std::shared_ptr<const Data> _data;
    static const std::string no_text;
};

}  // namespace quarnsync
