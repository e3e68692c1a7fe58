#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace quarnsync {

// The password a delivery to `host` logs in with: the access point's own
// Controller/Password value when it is set, else `default_password` (the
// deployment's). Throws ControllerPasswordMissing, naming the host and the
// access point, when neither gives one. `controller` is the dataset (or the
// part of it that holds its access points and property definitions and values).
std::string controller_password(const std::string& host, const boost::json::object& controller,
                                const boost::json::value& accesspoint_id,
                                const std::optional<std::string>& default_password);

// "12 'Front door'": the access point as the operator finds it in the server.
std::string accesspoint_description(const boost::json::object& controller, const boost::json::value& accesspoint_id);

}  // namespace quarnsync
