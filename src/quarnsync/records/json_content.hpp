#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quarnsync {

// Equality of JSON content: objects whatever the order of their members,
// arrays in order, numbers by value (1 equals 1.0).
//
// Boost.JSON's own == tells 1 from 1.0 and copies every object member it
// visits, so datasets are never compared with it.
bool json_content_equal(const boost::json::value& left, const boost::json::value& right);
bool json_content_equal(const boost::json::object& left, const boost::json::object& right);

}  // namespace quarnsync
