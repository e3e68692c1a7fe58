#pragma once

#include "quarnsync/assembly/assembly.hpp"
#include "rx/observable.hpp"
#include "vantic/rpc.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>

// The prepared streams of the data pipeline and the controllers stream that
// combines them. Each create function is called once while the pipeline is
// built; nothing is fetched before the event loop runs. Every preparation runs
// again, on the latest value of each of its inputs, whenever one of them emits
// a changed value; inputs that are all the same as last time (a model
// refetched unchanged) give the last result again without any work.
namespace quarnsync {

// The function-name mapping ("AccessPointFunction"): fetched once, in the loop
// callback after subscription, then complete. Not refetched by notifications.
rx::Observable<Records> function_mapping_stream(vantic::RpcWrapper rpc);

// The id of the default holiday calendar (number, string or null): read at
// start and after every batch that names "SystemPropertyData". Not shared.
rx::Observable<boost::json::value> default_holiday_calendar_model_stream(
    const rx::Observable<std::string>& event_stream, vantic::RpcWrapper rpc);

// Access points keyed by id, each with "functionName".
rx::Observable<Records> create_accesspoints_stream(const rx::Observable<std::string>& event_stream,
                                                   vantic::RpcWrapper rpc);

// Both consume the one AuthorizationPoints model stream.
struct AuthpointsStreams {
    rx::Observable<Records> authpoints;              // keyed by id, for the rights
    rx::Observable<Records> accesspoint_authpoints;  // grouped by access point
};
AuthpointsStreams create_authpoints_streams(const rx::Observable<std::string>& event_stream,
                                            vantic::RpcWrapper rpc);

// {"users", "groups"}; shared among the rights, the user and group property
// split and the assembly.
rx::Observable<SharedUsersGroups> create_users_groups_stream(const rx::Observable<std::string>& event_stream,
                                                             vantic::RpcWrapper rpc);

// Codes and media grouped by user.
rx::Observable<GroupedRecords> create_user_codes_stream(const rx::Observable<std::string>& event_stream,
                                                        vantic::RpcWrapper rpc);
rx::Observable<GroupedRecords> create_user_media_stream(const rx::Observable<std::string>& event_stream,
                                                        vantic::RpcWrapper rpc);

// Prepared rights grouped by access point.
rx::Observable<GroupedRights> create_accesspoint_rights_stream(
    const rx::Observable<std::string>& event_stream, vantic::RpcWrapper rpc,
    const rx::Observable<Records>& authpoints_stream, const rx::Observable<SharedUsersGroups>& users_groups_stream);

// Time profiles keyed by id, each with its "timeslots", the always-profile included.
rx::Observable<Records> create_timeprofile_stream(const rx::Observable<std::string>& event_stream,
                                                  vantic::RpcWrapper rpc);

// The holidays of the default holiday calendar.
rx::Observable<Records> create_holidays_stream(const rx::Observable<std::string>& event_stream,
                                               vantic::RpcWrapper rpc);

// The controller property types, each with "path" and "valueSpec".
rx::Observable<Records> create_property_types_stream(const rx::Observable<std::string>& event_stream,
                                                     vantic::RpcWrapper rpc);

// The properties object of combine_properties, from the latest property
// types, the rows of the three property-data models and the users and groups
// (which tell the user property data from the group property data).
rx::Observable<Records> create_properties_stream(const rx::Observable<std::string>& event_stream,
                                                 vantic::RpcWrapper rpc,
                                                 const rx::Observable<SharedUsersGroups>& users_groups_stream);

// The table of controller datasets, assembled once the nine prepared inputs
// have been quiet for 100 ms (on the subscription's scheduler): one complete
// table after the initial fetches and one after every batch that changes an
// input, also when it is empty or equal to the previous one. A failure in
// fetching, preparing or assembling is the stream's error.
using ControllerTablePtr = std::shared_ptr<const ControllerTable>;
rx::Observable<ControllerTablePtr> create_controllers_stream(const rx::Observable<std::string>& event_stream,
                                                             vantic::RpcWrapper rpc);

}  // namespace quarnsync
