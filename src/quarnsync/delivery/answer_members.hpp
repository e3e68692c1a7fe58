#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

// Reading a controller's answer and a dataset as the write-back does: a
// missing member, or one of a record that is no object, reads as null.
namespace quarnsync {

// The member `name` of `record`, or null.
const boost::json::value& member_or_null(const boost::json::value& record, std::string_view name);

// The "id" of the first access point of a dataset's "accesspoints" (the
// access point a controller's events and writes name), or null.
boost::json::value first_accesspoint_id(const boost::json::object& controller);

}  // namespace quarnsync
