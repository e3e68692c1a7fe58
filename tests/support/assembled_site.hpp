#pragma once

#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/preparations/accesspoint_rights.hpp"
#include "quarnsync/preparations/grouped_entries.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/object.hpp>

#include <string_view>

namespace testing_support {

// The prepared inputs of an assembly, each made by its preparation of a
// site's rows. `site` is a site document as vantic-sim's generator writes it:
//   {"models": {wire name: [rows]}, "mappings": {"AccessPointFunction": ...},
//    "systemProperties": {"Regional/Holiday Calendar": id}}.
// A model not given has no rows; without a mapping of its own, access point
// function 1 is "Door" and 2 "Controller"; without the system property,
// holiday calendar 1 is the default. A bad row fails as it fails the
// pipeline, with its DataError. The records that are views of rows keep
// their tables alive, as the streams' do.
struct PreparedSite {
    quarnsync::Records accesspoints;
    quarnsync::Records authpoints;
    quarnsync::Records accesspoint_authpoints;
    quarnsync::GroupedRights accesspoint_rights;
    quarnsync::Records time_profiles;
    quarnsync::Records holidays;
    quarnsync::SharedUsersGroups users_groups;
    quarnsync::GroupedRecords user_codes;
    quarnsync::GroupedRecords user_media;
    quarnsync::Records properties;

    // The table combine_controllers makes of these inputs.
    quarnsync::ControllerTable assemble() const;
};
PreparedSite prepare_site(const boost::json::object& site);

// The controller table of a site (see PreparedSite), from the document or its JSON text.
quarnsync::ControllerTable assembled_table(const boost::json::object& site);
quarnsync::ControllerTable assembled_table(std::string_view site);

// The dataset of the one controller host of the site; a logic_error for a
// site of another number of hosts.
quarnsync::ControllerDataset assembled_dataset(const boost::json::object& site);
quarnsync::ControllerDataset assembled_dataset(std::string_view site);

}  // namespace testing_support
