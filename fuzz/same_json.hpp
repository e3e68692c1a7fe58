#pragma once

#include <boost/json/value.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace fuzz {

// Whether two JSON values hold the same, as the fuzz targets' round trips
// compare them: as Boost.JSON's == does, except that a NaN (Boost.JSON reads
// "0e400" as one) equals a NaN, and that two doubles may differ by
// `tolerance` relative to the larger of them. Objects compare in any order of
// their members, as with ==.
inline bool same_json(const boost::json::value& a, const boost::json::value& b, double tolerance = 0) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double();
        const double y = b.get_double();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        if (x == y) return true;
        if (std::isinf(x) || std::isinf(y)) return false;
        // Below the smallest normal double the precision is absolute.
        const double floor = tolerance > 0 ? DBL_MIN : 0;
        return std::abs(x - y) <= std::max(tolerance * std::max(std::abs(x), std::abs(y)), floor);
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const boost::json::array& left = a.get_array();
        const boost::json::array& right = b.get_array();
        if (left.size() != right.size()) return false;
        for (std::size_t index = 0; index < left.size(); ++index) {
            if (!same_json(left[index], right[index], tolerance)) return false;
        }
        return true;
    }
    if (a.is_object()) {
        const boost::json::object& left = a.get_object();
        const boost::json::object& right = b.get_object();
        if (left.size() != right.size()) return false;
        // In any order, as Boost.JSON compares objects.
        for (const auto& field : left) {
            const boost::json::value* other = right.if_contains(field.key());
            if (other == nullptr || !same_json(field.value(), *other, tolerance)) return false;
        }
        return true;
    }
    return a == b;
}

// Whether a value holds a number that Boost.JSON writes as no JSON number:
// an infinity or a NaN.
inline bool holds_non_finite(const boost::json::value& value) {
    if (value.is_double()) return !std::isfinite(value.get_double());
    if (value.is_array()) {
        const boost::json::array& items = value.get_array();
        return std::any_of(items.begin(), items.end(), [](const auto& item) { return holds_non_finite(item); });
    }
    if (value.is_object()) {
        const boost::json::object& fields = value.get_object();
        return std::any_of(fields.begin(), fields.end(),
                           [](const auto& field) { return holds_non_finite(field.value()); });
    }
    return false;
}

}  // namespace fuzz
