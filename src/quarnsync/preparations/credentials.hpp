#pragma once

#include "quarnsync/records.hpp"

#include <boost/json/array.hpp>

// A user's codes and identification media, grouped by "userId".
namespace quarnsync {

GroupedRecordMap prepare_user_codes(const boost::json::array& codes);
GroupedRecordMap prepare_user_media(const boost::json::array& media);

}  // namespace quarnsync
