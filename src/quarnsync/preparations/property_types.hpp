#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>

namespace quarnsync {

// The controller property types: the definitions whose "propertyType" is not 0
// and whose path starts with Properties, Controller, keyed by id, each with
// "path" (labels from the root, its own last) and "valueSpec" (the set "value"
// of its value specification, otherwise null). Paths are resolved for the
// whole tree: a missing parent or a parent cycle anywhere is a DataError.
RecordMap prepare_property_types(const RowTable& property_types, const RowTable& value_specs);

}  // namespace quarnsync
