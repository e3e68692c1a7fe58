#pragma once

#include "quarnsync/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quarnsync {

// Users ("class" 1) and groups ("class" 2) with resolved memberships:
//   {"users": RecordMap of users as sent,
//    "groups": RecordMap of groups, real groups in row order, then one personal
//              group per user (a copy of the user's record) unless a real group
//              has the user's id}
// Every group carries "groupIds" (all groups reachable through member groups)
// and "userIds" (its own member users and those of every reachable group),
// both sorted in plain character order. A membership cycle is a DataError.
boost::json::object prepare_users_groups(const boost::json::array& usersgroups,
                                         const boost::json::array& usergrouprels);

}  // namespace quarnsync
