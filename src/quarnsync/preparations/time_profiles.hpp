#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>

namespace quarnsync {

// Time slots keyed by id with the built-in always-slot "0" (every weekday and
// holidays, 00:00:00 to 23:59:59); every "endTime" is set to second 59.
RecordMap prepare_timeslots(const RowTable& timeslots);

// Time profiles keyed by id with the built-in always-profile "0"; each gets a
// "timeslots" record map of its slots from `timeslots` (prepare_timeslots'
// result). A slot whose profile does not exist is a DataError.
RecordMap prepare_timeprofiles(const RowTable& timeprofiles, const RecordMap& timeslots);

}  // namespace quarnsync
