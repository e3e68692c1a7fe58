#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quarnsync {

// The data models observed at the management server. The enumerator order is
// the order of the observer registration list.
enum class Models {
    codes,
    media,
    rights,
    users_groups,
    user_group_relations,
    accesspoints,
    authpoints,
    authpoint_relations,
    time_profiles,
    time_slots,
    holiday_calendars,
    holidays,
    properties,
    property_value_specs,
    user_property_data,
    accesspoint_property_data,
    authpoint_property_data,
    system_property_data,
};

// The model's name on the wire, e.g. "AuthorizationPoints" for `authpoints`.
std::string_view wire_name(Models model);

// Every model in registration order.
const std::array<Models, 18>& all_models();

// The model whose wire name is exactly `name` (case included), if any.
std::optional<Models> model_from_wire_name(std::string_view name);

// Codes of the server's event log.
struct Log {
    enum class Level : int {
        unknown = 0,
        debug = 1,
        info = 2,
        warning = 3,
        error = 4,
        critical = 5,
    };

    // Kind of object an entry is about; the entry's id is that object's id.
    enum class Source : int {
        unknown = 0,
        user = 1,
        user_group = 2,
        device = 3,
        access_point = 4,
        system = 5,
        auth_point = 6,
        auth_point_group = 7,
    };

    enum class Flags : int {
        dismissible = 1,
        dismissed = 2,
        cleared = 4,
    };
};

// Codes of the server's custom property definitions.
struct Property {
    // Object classes a definition applies to (its "classes" field).
    enum class Class : int {
        user = 1,
        user_group = 2,
        device = 4,
        access_point = 8,
        system = 16,
        auth_point = 32,
        auth_point_group = 64,
        rfid_media_pool = 2048,
        all = 65535,  // all sixteen low bits, not just the named ones
    };

    // Value type of a definition (its "propertyType" field).
    enum class Type : int {
        none = 0,
        text = 1,
        integer = 2,
        real = 3,
        boolean = 4,
        byte_array = 5,
        date_time = 6,
        directory_path = 7,
        file_path = 8,
        password = 9,
        unique_id = 10,
    };

    // Bits of a definition's "changeable" field.
    enum class Changeability : int {
        ValueChangable = 1,
        ConditionalChangable = 2,
        MetadataUnchangeable = 4,
    };
};

template <typename E>
concept Code = std::same_as<E, Log::Level> || std::same_as<E, Log::Source> ||
               std::same_as<E, Log::Flags> || std::same_as<E, Property::Class> ||
               std::same_as<E, Property::Type> || std::same_as<E, Property::Changeability>;

template <typename E>
concept BitCode = std::same_as<E, Log::Flags> || std::same_as<E, Property::Class> ||
                  std::same_as<E, Property::Changeability>;

// The integer that goes on the wire.
template <Code E>
constexpr int to_int(E code) {
    return static_cast<int>(code);
}

template <BitCode E>
constexpr E operator|(E a, E b) {
    return static_cast<E>(to_int(a) | to_int(b));
}

template <BitCode E>
constexpr E operator&(E a, E b) {
    return static_cast<E>(to_int(a) & to_int(b));
}

// Whether `bits` (a combination or a raw field value from the server) has `bit` set.
template <BitCode E>
constexpr bool has_bit(std::int64_t bits, E bit) {
    return (bits & to_int(bit)) != 0;
}

template <BitCode E>
constexpr bool has_bit(E bits, E bit) {
    return has_bit(to_int(bits), bit);
}

// Boost.JSON conversions: codes become JSON numbers, models their wire names.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Models model);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Log::Level code);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Log::Source code);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Log::Flags code);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Property::Class code);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Property::Type code);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                Property::Changeability code);

}  // namespace quarnsync
