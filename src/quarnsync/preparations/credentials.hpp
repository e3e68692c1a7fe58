#pragma once

#include "quarnsync/preparations/grouped_entries.hpp"

#include <boost/json/array.hpp>

// A user's codes and identification media, grouped by "userId". The records
// are views of the rows, which must outlive them or be handed to hold_rows.
// `previous`, when given, are the groups prepared last: for rows that read
// alike for the grouping, the groups are theirs seen through the new rows
// (see group_rows).
namespace quarnsync {

GroupedEntries prepare_user_codes(const RowTable& codes, const GroupedEntries* previous = nullptr);
GroupedEntries prepare_user_media(const RowTable& media, const GroupedEntries* previous = nullptr);

}  // namespace quarnsync
