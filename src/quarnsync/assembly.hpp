#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace quarnsync {

// One controller dataset under its host: a text normally, null for controller
// access points without a host value, "" for an empty one.
struct ControllerEntry {
  boost::json::value host;
  boost::json::object dataset;
};

// The table of controller datasets, in the order the hosts are first met.
using ControllerTable = std::vector<ControllerEntry>;

// The properties object: "property_types", "user_properties",
// "group_properties", "accesspoint_properties", "authpoint_properties".
boost::json::object combine_properties(const boost::json::object& property_types,
                                       const boost::json::object& user_group_properties,
                                       const boost::json::object& accesspoint_properties,
                                       const boost::json::object& authpoint_properties);

// Cuts the latest prepared inputs into one dataset of fourteen entries per
// controller host. Throws DataError for an assembly failure.
ControllerTable combine_controllers(const boost::json::object& accesspoints,
                                    const boost::json::object& accesspoint_authpoints,
                                    const boost::json::object& accesspoint_rights,
                                    const boost::json::object& time_profiles, const boost::json::object& holidays,
                                    const boost::json::object& users_groups, const boost::json::object& user_codes,
                                    const boost::json::object& user_media, const boost::json::object& properties);

}  // namespace quarnsync
