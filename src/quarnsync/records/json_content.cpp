/*
 * Compares JSON values, rows and row tables in two strengths. json_content_equal asks whether the
 * content is equal, so numbers go through numbers_equal and members are matched by key; json_same
 * asks whether both were written alike, walking the two sides in step. Both recurse through arrays
 * and objects and stop at the first difference.
 */
#include "quarnsync/records/json_content.hpp"

#include "quarnsync/records/number_text.hpp"

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstring>

namespace quarnsync {

namespace json = boost::json;

namespace {

// A number kept as written has the kind of a string in Boost.JSON, so testing the kind alone would
// miss it.
bool is_number(const json::value& value) {
    return value.is_int64() || value.is_uint64() || value.is_double() || written_number_text(value).has_value();
}

// long double holds every int64, uint64 and double exactly on the platforms
// this service runs on, so the comparison is exact across the three kinds.
long double number_of(const json::value& value) {
    if (value.is_int64()) return static_cast<long double>(value.get_int64());
    if (value.is_uint64()) return static_cast<long double>(value.get_uint64());
    // Needs a double here; numbers_equal calls this only for a side without written text, after
    // is_number has accepted it.
    return static_cast<long double>(value.get_double());
}

bool numbers_equal(const json::value& left, const json::value& right) {
    const auto left_text = written_number_text(left);
    const auto right_text = written_number_text(right);
    if (!left_text && !right_text) return number_of(left) == number_of(right);
    const WrittenValue a = left_text ? written_value(*left_text) : WrittenValue{};
    const WrittenValue b = right_text ? written_value(*right_text) : WrittenValue{};
    // A number out of range has no usable value, so two of them are compared by exact decimal
    // text, and one of them never equals a number in range.
    if (!a.in_range || !b.in_range) return !a.in_range && !b.in_range && a.exact == b.exact;
    const long double first = left_text ? static_cast<long double>(a.value) : number_of(left);
    const long double second = right_text ? static_cast<long double>(b.value) : number_of(right);
    return first == second;
}

}  // namespace

bool json_content_equal(const json::object& left, const json::object& right) {
    if (&left == &right) return true;
    // Keys are unique within an object, so equal sizes and a match for each left key leave no
    // unmatched key on the right.
    if (left.size() != right.size()) return false;
    auto other = right.begin();
    for (const auto& [key, value] : left) {
        // Records of the same kind usually list their fields in the same order.
        const json::value* match = nullptr;
        if (other != right.end() && other->key() == key) {
            match = &other->value();
        } else {
            match = right.if_contains(key);
        }
        // The cursor moves on even after a lookup by key, so {a,b,c} against {b,a,c} searches for
        // a and b but finds c directly.
        if (other != right.end()) ++other;
        if (match == nullptr || !json_content_equal(value, *match)) return false;
    }
    return true;
}

bool json_content_equal(const json::value& left, const json::value& right) {
    if (&left == &right) return true;
    // Must come before the kinds are compared, or the integer 1 and the double 1.0 would be told
    // apart.
    if (is_number(left) && is_number(right)) return numbers_equal(left, right);
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
    case json::kind::object: return json_content_equal(left.get_object(), right.get_object());
    case json::kind::array: {
        const json::array& a = left.get_array();
        const json::array& b = right.get_array();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_content_equal(a[i], b[i])) return false;
        }
        return true;
    }
    default: return left == right;
    }
}

bool json_same(const json::array& left, const json::array& right) {
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_same(left[i], right[i])) return false;
    }
    return true;
}

bool json_same(const json::object& left, const json::object& right) {
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    // Only first is tested against its end; the equal sizes checked above keep second within
    // right.
    for (auto first = left.begin(), second = right.begin(); first != left.end(); ++first, ++second) {
        if (first->key() != second->key() || !json_same(first->value(), second->value())) return false;
    }
    return true;
}

bool json_same(const Row& left, const Row& right) {
    if (&left == &right) return true;
    if (!left.is_record() || !right.is_record()) {
        // A row that is no record has no fields to walk, so two such rows are compared as whole
        // JSON values.
        return left.is_record() == right.is_record() && json_same(left.to_json(), right.to_json());
    }
    if (left.size() != right.size()) return false;
    for (auto first = left.begin(), second = right.begin(); first != left.end(); ++first, ++second) {
        const Row::Field a = *first;
        const Row::Field b = *second;
        if (a.key() != b.key() || !json_same(a.value(), b.value())) return false;
    }
    return true;
}

bool json_same(const RowTable& left, const RowTable& right) {
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (!json_same(left[index], right[index])) return false;
    }
    return true;
}

bool json_same_member(const Row& left, const Row& right, std::string_view name) {
    if (!left.is_record() || !right.is_record()) return false;
    const json::value* a = left.if_contains(name);
    const json::value* b = right.if_contains(name);
    // A member holding null gives a non-null pointer, so it differs from a missing member.
    return a == nullptr ? b == nullptr : b != nullptr && json_same(*a, *b);
}

bool json_same(const json::value& left, const json::value& right) {
    if (&left == &right) return true;
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
    case json::kind::object: return json_same(left.get_object(), right.get_object());
    case json::kind::array: return json_same(left.get_array(), right.get_array());
    case json::kind::double_: {
        const double a = left.get_double();
        const double b = right.get_double();
        // Comparing bits also makes a NaN the same as a NaN with identical bits, which == would
        // deny.
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    // Numbers kept as written are compared here as strings, so 1.0 and 1.00 differ.
    default: return left == right;
    }
}

}  // namespace quarnsync
