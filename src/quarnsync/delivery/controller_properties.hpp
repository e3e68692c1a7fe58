#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

// Look-ups of the updater's own property definitions and values
// (Properties/Controller/...) inside a controller dataset. They never fail:
// a missing or malformed member counts as "not found".
namespace quarnsync {

// The "id" of the first definition in the dataset's "properties" whose path is
// (anything, "Controller", `name`, ...); null when none matches.
boost::json::value get_quarn_property_id(const boost::json::object& controller, std::string_view name);

// The "value" of the first record of the dataset's "accesspointproperties"
// with this "propertyId" and "baseId"; null when none matches.
boost::json::value get_accesspoint_property(const boost::json::object& controller,
                                            const boost::json::value& accesspoint_id,
                                            const boost::json::value& property_id);
// The same over "authpointproperties".
boost::json::value get_authpoint_property(const boost::json::object& controller,
                                          const boost::json::value& authpoint_id,
                                          const boost::json::value& property_id);

// The first definition of `properties` whose "path" is exactly these labels
// (case-sensitive); an empty object when none is. A path text is split at
// "/" with empty pieces dropped, so "Properties/Controller/" and
// "/Properties/Controller" name the same definition.
boost::json::object get_property_by_absolute_path(const boost::json::object& properties,
                                                  const std::vector<std::string>& path);
boost::json::object get_property_by_absolute_path(const boost::json::object& properties, std::string_view path);

}  // namespace quarnsync
