#pragma once

#include "quarnsync/records/row.hpp"
#include "quarnsync/records/row_table.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace quarnsync {

// Equality of JSON content: objects whatever the order of their members,
// arrays in order, numbers by value (1 equals 1.0).
//
// Boost.JSON's own == tells 1 from 1.0 and copies every object member it
// visits, so datasets are never compared with it.
bool json_content_equal(const boost::json::value& left, const boost::json::value& right);
bool json_content_equal(const boost::json::object& left, const boost::json::object& right);

// Whether two values are the same as written: the same kinds, objects with
// the same members in the same order, numbers of the same kind and bits (1
// and 1.0 differ, and so do 0.0 and -0.0). What reads one reads the other
// exactly alike, so a result computed from one holds for the other.
bool json_same(const boost::json::value& left, const boost::json::value& right);
bool json_same(const boost::json::array& left, const boost::json::array& right);
bool json_same(const boost::json::object& left, const boost::json::object& right);
bool json_same(const Row& left, const Row& right);
bool json_same(const RowTable& left, const RowTable& right);

// Whether the member `name` is written alike in both, or missing from both;
// false when either row is no record.
bool json_same_member(const Row& left, const Row& right, std::string_view name);

}  // namespace quarnsync
