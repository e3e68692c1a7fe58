#pragma once

#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>

namespace quarnsync {

// Property values of one property-data model (`model` names it in failures),
// grouped by the object they belong to ("baseId").
GroupedRecordMap prepare_property_data(const RowTable& property_data, std::string_view model);

// Splits the grouped user property data by owner:
//   {"user_properties": owners that are users in `users_groups`,
//    "group_properties": all other owners (groups, and owners that are neither)}
boost::json::object prepare_user_group_properties(const GroupedRecordMap& user_group_properties,
                                                  const UsersGroups& users_groups);

}  // namespace quarnsync
