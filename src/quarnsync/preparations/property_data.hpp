#pragma once

#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include <string_view>

namespace quarnsync {

// Property values of one property-data model (`model` names it in failures),
// grouped by the object they belong to ("baseId"), in `storage` (an arena of
// their own unless given).
GroupedRecordMap prepare_property_data(const RowTable& property_data, std::string_view model,
                                       boost::json::storage_ptr storage = new_map_storage());

// Splits the grouped user property data by owner:
//   {"user_properties": owners that are users in `users_groups`,
//    "group_properties": all other owners (groups, and owners that are neither)}
// The split lives in the storage of the grouped data, whose values it takes
// over: passed a map of its own (not a copy), nothing is copied.
boost::json::object prepare_user_group_properties(GroupedRecordMap user_group_properties,
                                                  const UsersGroups& users_groups);

}  // namespace quarnsync
