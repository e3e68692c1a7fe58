/*
 * Walks two JSON trees together: the value overload chooses a case by the left side's kind and
 * passes arrays and objects to functions that call it back for their elements. The first
 * difference ends the walk. Recursion goes as deep as the data is nested.
 */
#include "quarnsync/json_equal.hpp"

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The sign is tested before the cast, because -1 would turn into 18446744073709551615 and equal
// that unsigned number.
bool integers_equal(std::int64_t left, std::uint64_t right) {
    return left >= 0 && static_cast<std::uint64_t>(left) == right;
}

bool arrays_equal(const json::array& left, const json::array& right) noexcept {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (!json_equal(left[index], right[index])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool json_equal(const json::object& left, const json::object& right) noexcept {
    // Keys within an object are unique, so with equal sizes a lookup from the left side alone is
    // enough. Without this check {"a":1} would equal {"a":1,"b":2}.
    if (left.size() != right.size()) {
        return false;
    }
    for (const json::key_value_pair& member : left) {
        const json::value* other = right.if_contains(member.key());
        if (other == nullptr || !json_equal(member.value(), *other)) {
            return false;
        }
    }
    return true;
}

bool json_equal(const json::value& left, const json::value& right) noexcept {
    switch (left.kind()) {
    case json::kind::null: return right.is_null();
    case json::kind::bool_: return right.is_bool() && left.get_bool() == right.get_bool();
    case json::kind::int64:
        if (right.is_int64()) return left.get_int64() == right.get_int64();
        return right.is_uint64() && integers_equal(left.get_int64(), right.get_uint64());
    case json::kind::uint64:
        if (right.is_uint64()) return left.get_uint64() == right.get_uint64();
        return right.is_int64() && integers_equal(right.get_int64(), left.get_uint64());
    // Follows floating-point ==, so NaN differs even from itself and 0.0 equals -0.0.
    case json::kind::double_: return right.is_double() && left.get_double() == right.get_double();
    case json::kind::string: return right.is_string() && left.get_string() == right.get_string();
    case json::kind::array: return right.is_array() && arrays_equal(left.get_array(), right.get_array());
    case json::kind::object: return right.is_object() && json_equal(left.get_object(), right.get_object());
    }
    return false;
}

}  // namespace quarnsync
