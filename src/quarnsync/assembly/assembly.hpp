#pragma once

#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/assembly/controller_host.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/grouped_entries.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <vector>

namespace quarnsync {

// One controller dataset under its host.
struct ControllerEntry {
    ControllerHost host;
    ControllerDataset dataset;
};

// The table of controller datasets, in the order the hosts are first met.
using ControllerTable = std::vector<ControllerEntry>;

// The properties object: "property_types", "user_properties",
// "group_properties", "accesspoint_properties", "authpoint_properties".
boost::json::object combine_properties(const boost::json::object& property_types,
                                       const boost::json::object& user_group_properties,
                                       const boost::json::object& accesspoint_properties,
                                       const boost::json::object& authpoint_properties);

// Cuts the latest prepared inputs into one dataset of fourteen entries per
// controller host. The datasets share the records of the inputs and keep the
// inputs alive. Throws DataError for an assembly failure.
//
// `previous`, when given, is the table assembled last. When the inputs
// differ from its inputs only by rows changed outside what the preparations
// read for their structure (users and groups, and the rights with them,
// prepared again as the last ones seen through new rows after a rename;
// rights seen through rows changed in place; codes or media grouped as
// before), only the datasets that hold a record of a changed row are
// assembled again. Every other dataset is carried
// over: the same entries at their places in the new generation, known equal
// to the previous dataset without a comparison. The table is the same as
// one assembled from scratch.
ControllerTable combine_controllers(Records accesspoints, Records accesspoint_authpoints,
                                    GroupedRecords accesspoint_rights,
                                    Records time_profiles, Records holidays,
                                    SharedUsersGroups users_groups, GroupedRecords user_codes,
                                    GroupedRecords user_media,
                                    Records properties, const ControllerTable* previous = nullptr);

}  // namespace quarnsync
