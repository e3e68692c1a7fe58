#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

// The dataset as the debug log shows it before a delivery: secrets masked,
// members sorted, one member a line.
namespace quarnsync {

// The dataset with the "code" of every code record and the "value" of every
// property-data record whose definition is of the password type or is the
// controller's Password definition (whatever its type) replaced by eight
// asterisks. `controller` stays as it is.
boost::json::object masked_dataset(const boost::json::object& controller);

// JSON text with the members of every object sorted by key and four spaces of
// indentation per level.
std::string pretty_sorted_json(const boost::json::value& value);

}  // namespace quarnsync
