#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

// Reading a controller's answer and a dataset as the write-back does: a
// missing member, or one of a record that is no object, reads as null.
namespace quarnsync {

// The member `name` of `record`, or null.
const boost::json::value& member_or_null(const boost::json::value& record, std::string_view name);

// The first access point of a dataset's "accesspoints", or an empty object.
const boost::json::value& first_accesspoint(const boost::json::object& controller);

}  // namespace quarnsync
