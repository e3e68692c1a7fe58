#pragma once

#include "quarnsync/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quarnsync {

// The rights of users and groups known in `users_groups` (the result of
// prepare_users_groups), keyed by id. Each gets "accessPointId" (of its
// authorization point in `authpoints`, or null); a user's right gets
// "userName", and every kept right "groupId" and "groupName" (a user's through
// the personal group); a group's right loses "userId".
RecordMap prepare_rights(const boost::json::array& rights, const RecordMap& authpoints,
                         const boost::json::object& users_groups);

// Prepared rights grouped by "accessPointId"; rights without an access point are left out.
GroupedRecordMap prepare_accesspoint_rights(const RecordMap& rights);
GroupedRecordMap prepare_accesspoint_rights(RecordMap&& rights);

}  // namespace quarnsync
