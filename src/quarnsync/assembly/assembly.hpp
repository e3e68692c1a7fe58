#pragma once

#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/assembly/controller_host.hpp"
#include "quarnsync/preparations/accesspoint_rights.hpp"
#include "quarnsync/preparations/grouped_entries.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <unordered_map>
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
// "group_properties", "accesspoint_properties", "authpoint_properties", in
// the storage of `user_group_properties`. Parts in that storage are taken
// over; parts in another are copied into it.
boost::json::object combine_properties(const boost::json::object& property_types,
                                       boost::json::object user_group_properties,
                                       boost::json::object accesspoint_properties,
                                       boost::json::object authpoint_properties);

class DatasetPlans;

// Cuts the latest prepared inputs into one dataset of fourteen entries per
// controller host. The datasets share the records of the inputs and keep the
// inputs alive. Throws DataError for an assembly failure.
//
// `plans`, when given, are the plans of the tables assembled before: after a
// change in place the datasets are then the last ones over the new inputs
// (see DatasetPlans). The table is the same as one assembled from scratch.
ControllerTable combine_controllers(Records accesspoints, Records accesspoint_authpoints,
                                    GroupedRights accesspoint_rights,
                                    Records time_profiles, Records holidays,
                                    SharedUsersGroups users_groups, GroupedRecords user_codes,
                                    GroupedRecords user_media,
                                    Records properties, DatasetPlans* plans = nullptr);

// The table of the inputs, assembled from scratch. With `hosts`, only the
// datasets of the hosts at the places marked there (the places of the
// table's hosts, in the order they are met); the others are the empty object.
ControllerTable assemble_datasets(std::shared_ptr<const ControllerDataset::Inputs> inputs,
                                  const std::vector<bool>* hosts = nullptr);

}  // namespace quarnsync
