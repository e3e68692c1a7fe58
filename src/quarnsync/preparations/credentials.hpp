#pragma once

#include "quarnsync/records/grouped_entries.hpp"

#include <boost/json/array.hpp>

// A user's codes and identification media, grouped by "userId". The records
// are views of the rows, which must outlive them or be handed to hold_rows.
namespace quarnsync {

GroupedEntries prepare_user_codes(const boost::json::array& codes);
GroupedEntries prepare_user_media(const boost::json::array& media);

}  // namespace quarnsync
