#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace quarnsync {

// An object id as the server's operations take it: a text as it is, none as
// the empty id, anything else as its JSON text.
std::string id_text(const boost::json::value& id);

}  // namespace quarnsync
