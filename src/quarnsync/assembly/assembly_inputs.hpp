#pragma once

#include "quarnsync/preparations/accesspoint_rights.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/grouped_entries.hpp"
#include "quarnsync/records/records.hpp"

namespace quarnsync {

// The nine prepared inputs of an assembly. The datasets it builds point into
// them, so they share them and keep them alive.
struct AssemblyInputs {
    Records accesspoints;
    Records accesspoint_authpoints;
    GroupedRights accesspoint_rights;
    Records time_profiles;
    Records holidays;
    SharedUsersGroups users_groups;
    GroupedRecords user_codes;
    GroupedRecords user_media;
    Records properties;
};

}  // namespace quarnsync
