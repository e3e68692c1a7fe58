#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace quarnsync {

// The holidays of the default holiday calendar, keyed by id, with "startDate"
// and "endDate" normalised (the end one second earlier, so a midnight end is
// the last second of the day before). `default_holiday_calendar` is the
// calendar's id as the server reports it (number, string or null); a holiday
// belongs to the calendar when its field named by the calendar's label is set.
// Any holiday without a default calendar is a DataError.
RecordMap prepare_holidays(const RowTable& holidays, const boost::json::value& default_holiday_calendar,
                           const RowTable& holiday_calendars);

}  // namespace quarnsync
