#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace quarnsync {

// A controller host as the controller state table keys it: none for an access
// point without a host value, which stays apart from the empty host "".
using ControllerHost = std::optional<std::string>;

// The key of a host as the assembly gives it (a text, null, or in a broken
// site any other value, which is keyed by its JSON text).
ControllerHost controller_host(const boost::json::value& host);

}  // namespace quarnsync
