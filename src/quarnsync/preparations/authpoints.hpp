#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>

namespace quarnsync {

// Authorization points keyed by id; the rights look up their access point here.
RecordMap prepare_authpoints(const RowTable& authpoints);

// Authorization points grouped by "accessPointId".
GroupedRecordMap prepare_accesspoint_authpoints(const RowTable& authpoints);

}  // namespace quarnsync
