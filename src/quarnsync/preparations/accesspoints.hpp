#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quarnsync {

// Access points keyed by id, each with "functionName": the name the function
// mapping gives its "function" code (decimal text), or "" when it has none.
RecordMap prepare_accesspoints(const RowTable& accesspoints, const boost::json::object& functions);

}  // namespace quarnsync
