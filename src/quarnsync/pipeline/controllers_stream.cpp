#include "quarnsync/pipeline/controllers_stream.hpp"

#include "quarnsync/assembly/dataset_plans.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/pipeline/memoized.hpp"
#include "quarnsync/pipeline/model_streams.hpp"
#include "quarnsync/pipeline/pipeline_statistics.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "quarnsync/server/management_server.hpp"
#include "quarnsync/service/log.hpp"
#include "rx/combine.hpp"
#include "rx/debounce.hpp"
#include "rx/settle.hpp"
#include "rx/share.hpp"
#include "rx/sources.hpp"
#include "rx/transform.hpp"

#include <boost/json/array.hpp>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

using Events = rx::Observable<std::string>;

constexpr std::string_view function_mapping_name = "AccessPointFunction";
constexpr std::string_view holiday_calendar_property = "Regional/Holiday Calendar";
// Each emission of the combined inputs restarts this time: with emissions at 0, 30 and 90 ms and
// none after, the table is assembled at 190 ms.
constexpr std::chrono::milliseconds assembly_quiet_time{100};

// Takes the map as an rvalue so that the records are moved in. The const pointee lets one map be
// handed to several consumers, none of which can change it for the others.
Records share_records(json::object&& records) { return std::make_shared<const json::object>(std::move(records)); }

rx::Observable<Rows> model_stream(const Events& events, const vantic::RpcWrapper& rpc, Models model,
                                  json::array columns = {}) {
    return create_model_stream(events, rpc, std::string(wire_name(model)), {}, std::move(columns));
}

// A map step over one model's rows: `prepare(rows)` as a shared record map.
template <class Prepare>
auto prepared(std::initializer_list<std::string_view> logged, Prepare prepare) {
    // `prepare` gets the table itself and has to return a json::object by value. Such an object
    // owns its values, so the rows need not be kept alive here, unlike in prepared_views.
    return rx::map(memoized<Rows>(logged, [prepare](const Rows& rows) { return share_records(prepare(*rows)); }));
}

// The same for a grouping whose records are views of the rows: they keep the
// rows alive. `prepare(rows, last)` gets the groups made last, which rows
// that changed only outside the grouping see anew.
template <class Prepare>
auto prepared_views(std::initializer_list<std::string_view> logged, Prepare prepare) {
    // The slot holds a pointer that is null at first, so the first call passes a null `last` and
    // `prepare` must accept that. The extra level of indirection lets a lambda that is not mutable
    // replace the pointer.
    return rx::map(memoized<Rows>(logged, [prepare, last = std::make_shared<GroupedRecords>()](const Rows& rows) {
        // The old groups stay alive throughout this call, since the slot is overwritten only after
        // the new ones are complete.
        GroupedEntries grouped = prepare(*rows, last->get());
        // Has to come before the groups are moved into a const object and published, so that no
        // consumer gets views without the rows behind them.
        grouped.hold_rows(rows);
        *last = std::make_shared<const GroupedEntries>(std::move(grouped));
        return *last;
    }));
}

}  // namespace

// The single name completes the stream after one emission. combine_latest keeps the last value of
// a completed input, so create_accesspoints_stream goes on using the mapping for later rows.
rx::Observable<Records> function_mapping_stream(vantic::RpcWrapper rpc) {
    return rx::just(std::string(function_mapping_name)) | rx::map([rpc](const std::string& name) {
               // The request is made inside the map step, not while the pipeline is built, so a
               // failure here becomes an error of the stream.
               json::value result = ManagementServer(rpc).getMapping(name);
               // get_object does not check the kind of the value, and calling it on anything but
               // an object is undefined, so as_mapping has to see the result first.
               as_mapping(result, name);
               return share_records(std::move(result.get_object()));
           });
}

rx::Observable<json::value> default_holiday_calendar_model_stream(const Events& event_stream,
                                                                  vantic::RpcWrapper rpc) {
    const std::string model(wire_name(Models::system_property_data));
    // The seeded name passes the filter and causes the first read without any notification. Later,
    // "SystemPropertyData" causes another read, while the name of another model is dropped.
    return event_stream | rx::start_with(model) |
           rx::filter([model](const std::string& name) { return name == model; }) |
           rx::map([rpc](const std::string&) {
               // Emits after each read, even when the id is unchanged; the memoized step in
               // create_holidays_stream then gives its last result again.
               return ManagementServer(rpc).getSystemProperty(holiday_calendar_property);
           });
}

rx::Observable<Records> create_accesspoints_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    return rx::combine_latest(model_stream(event_stream, rpc, Models::accesspoints, {"id", "label", "function"}),
                              function_mapping_stream(rpc)) |
           rx::starmap_settled(memoized<Rows, Records>({"prepare_accesspoints"}, [](const Rows& accesspoints,
                                                                             const Records& functions) {
               return share_records(prepare_accesspoints(*accesspoints, *functions));
           }));
}

AuthpointsStreams create_authpoints_streams(const Events& event_stream, vantic::RpcWrapper rpc) {
    // A change here reaches the final combination on two paths: directly as
    // accesspoint_authpoints, and through the rights as authpoints. For a moment one can be new
    // and the other old; the debounce in create_controllers_stream is there to let only the
    // settled state through.
    const rx::Observable<Rows> authpoints = model_stream(event_stream, rpc, Models::authpoints);
    return AuthpointsStreams{
        authpoints | prepared({"prepare_authpoints"}, [](const RowTable& rows) { return prepare_authpoints(rows); }),
        authpoints | prepared({}, [](const RowTable& rows) { return prepare_accesspoint_authpoints(rows); }),
    };
}

rx::Observable<SharedUsersGroups> create_users_groups_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    return rx::combine_latest(model_stream(event_stream, rpc, Models::users_groups),
                              model_stream(event_stream, rpc, Models::user_group_relations)) |
           rx::starmap_settled(memoized<Rows, Rows>(
               {"prepare_users_groups"}, [last = std::make_shared<SharedUsersGroups>()](const Rows& usersgroups,
                                                                                        const Rows& usergrouprels) {
                   // The users and groups are views of their rows. After a rename they
                   // are the last ones seen through the new rows.
                   UsersGroups prepared = prepare_users_groups(*usersgroups, *usergrouprels, last->get());
                   prepared.hold_rows(usersgroups, usergrouprels);
                   *last = std::make_shared<const UsersGroups>(std::move(prepared));
                   return *last;
               })) |
           rx::share();
}

rx::Observable<GroupedRecords> create_user_codes_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    // The list has to name each field that prepare_user_codes reads, so extend it together with
    // that function.
    return model_stream(event_stream, rpc, Models::codes,
                        {"id", "userId", "code", "description", "validFrom", "validTo"}) |
           prepared_views({"prepare_user_codes"}, [](const RowTable& rows, const GroupedEntries* last) {
               return prepare_user_codes(rows, last);
           });
}

// Codes and media have separate streams and slots, so a change of one leaves the groups of the
// other, and the pointer to them, as they were.
rx::Observable<GroupedRecords> create_user_media_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    return model_stream(event_stream, rpc, Models::media,
                        {"id", "userId", "uid", "publicMediaLabel", "description", "brenkoMedium", "validFrom",
                         "validTo", "technicalMediaId"}) |
           prepared_views({"prepare_user_media"}, [](const RowTable& rows, const GroupedEntries* last) {
               return prepare_user_media(rows, last);
           });
}

rx::Observable<GroupedRights> create_accesspoint_rights_stream(
    const Events& event_stream, vantic::RpcWrapper rpc, const rx::Observable<Records>& authpoints_stream,
    const rx::Observable<SharedUsersGroups>& users_groups_stream) {
    // The prepared rights are views of their rows: they keep the rows and the
    // maps they name alive. The rights have no other consumer, so the grouping
    // takes them over.
    return rx::combine_latest(
               model_stream(event_stream, rpc, Models::rights,
                            {"id", "userId", "authorizationPointId", "timeProfileId", "validFrom", "validTo"}),
               authpoints_stream, users_groups_stream) |
           rx::starmap_settled(memoized<Rows, Records, SharedUsersGroups>(
               {"prepare_rights", "prepare_accesspoint_rights"},
               [last = std::make_shared<GroupedRights>()](const Rows& rights, const Records& authpoints,
                                                           const SharedUsersGroups& users_groups) {
                   // The rights prepared last: after a rename they are read again for the names only.
                   const PreparedRights* previous = *last ? &(*last)->rights() : nullptr;
                   PreparedRights prepared = prepare_rights(*rights, authpoints, users_groups, previous);
                   prepared.hold_rows(rights);
                   *last = std::make_shared<const AccesspointRights>(
                       prepare_accesspoint_rights(std::move(prepared), last->get()));
                   return *last;
               }));
}

rx::Observable<Records> create_timeprofile_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    const rx::Observable<Records> time_slots_stream =
        model_stream(event_stream, rpc, Models::time_slots) |
        prepared({"prepare_timeslots"}, [](const RowTable& rows) { return prepare_timeslots(rows); });
    return rx::combine_latest(model_stream(event_stream, rpc, Models::time_profiles), time_slots_stream) |
           rx::starmap_settled(memoized<Rows, Records>({"prepare_timeprofiles"}, [](const Rows& timeprofiles,
                                                                             const Records& timeslots) {
               return share_records(prepare_timeprofiles(*timeprofiles, *timeslots));
           }));
}

rx::Observable<Records> create_holidays_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    return rx::combine_latest(model_stream(event_stream, rpc, Models::holidays),
                              default_holiday_calendar_model_stream(event_stream, rpc),
                              model_stream(event_stream, rpc, Models::holiday_calendars)) |
           rx::starmap_settled(memoized<Rows, json::value, Rows>({"prepare_holidays"}, [](const Rows& holidays,
                                                            const json::value& default_holiday_calendar,
                                                            const Rows& holiday_calendars) {
               return share_records(prepare_holidays(*holidays, default_holiday_calendar, *holiday_calendars));
           }));
}

rx::Observable<Records> create_property_types_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    return rx::combine_latest(model_stream(event_stream, rpc, Models::properties,
                                           {"id", "label", "classes", "changeable", "hidden", "propertyType",
                                            "parentId", "valueSpecId"}),
                              model_stream(event_stream, rpc, Models::property_value_specs)) |
           rx::starmap_settled(memoized<Rows, Rows>({"prepare_property_types"}, [](const Rows& property_types,
                                                                           const Rows& value_specs) {
               return share_records(prepare_property_types(*property_types, *value_specs));
           }));
}

rx::Observable<Records> create_properties_stream(const Events& event_stream, vantic::RpcWrapper rpc,
                                                 const rx::Observable<SharedUsersGroups>& users_groups_stream) {
    // The property data are grouped, split and combined in one step into one
    // arena, so that the combined object is their only copy beside the rows:
    // a step per grouping would keep each grouping and a copy of it.
    //
    // The split reads of the users and groups only which ids are users': a
    // generation with the same users in the same order (a user renamed, a
    // membership changed) splits the same property data the same way. The
    // user ids are kept as text, so that no earlier generation stays alive.
    struct Last {
        Records property_types;
        Rows user_group_properties;
        Rows accesspoint_properties;
        Rows authpoint_properties;
        std::vector<std::string> user_ids;
        Records properties;
    };
    const auto same_users = [](const std::vector<std::string>& ids, const RecordList& users) {
        if (ids.size() != users.size()) return false;
        for (std::size_t position = 0; position < ids.size(); ++position) {
            if (ids[position] != users.key(position)) return false;
        }
        return true;
    };
    const auto property_data = [](const RowTable& rows, Models model, const json::storage_ptr& storage) {
        return prepare_property_data(rows, wire_name(model), storage);
    };
    return rx::combine_latest(create_property_types_stream(event_stream, rpc),
                              model_stream(event_stream, rpc, Models::user_property_data), users_groups_stream,
                              model_stream(event_stream, rpc, Models::accesspoint_property_data),
                              model_stream(event_stream, rpc, Models::authpoint_property_data)) |
           rx::starmap_settled([last = std::make_shared<std::optional<Last>>(), same_users, property_data](
                                   const Records& property_types, const Rows& user_group_properties,
                                   const SharedUsersGroups& users_groups, const Rows& accesspoint_properties,
                                   const Rows& authpoint_properties) {
               const RecordList& users = users_groups->users();
               if (*last && (*last)->property_types == property_types &&
                   (*last)->user_group_properties == user_group_properties &&
                   (*last)->accesspoint_properties == accesspoint_properties &&
                   (*last)->authpoint_properties == authpoint_properties && same_users((*last)->user_ids, users)) {
                   log::debug("combine_properties");
                   return (*last)->properties;
               }
               const auto began = std::chrono::steady_clock::now();
               const json::storage_ptr storage = new_map_storage();
               GroupedRecordMap user_group_data =
                   property_data(*user_group_properties, Models::user_property_data, storage);
               GroupedRecordMap accesspoint_data =
                   property_data(*accesspoint_properties, Models::accesspoint_property_data, storage);
               GroupedRecordMap authpoint_data =
                   property_data(*authpoint_properties, Models::authpoint_property_data, storage);
               Records properties = share_records(combine_properties(
                   *property_types, prepare_user_group_properties(std::move(user_group_data), *users_groups),
                   std::move(accesspoint_data), std::move(authpoint_data)));
               PipelineStatistics::process().computed(
                   "combine_properties",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
               std::vector<std::string> user_ids;
               user_ids.reserve(users.size());
               for (std::size_t position = 0; position < users.size(); ++position) {
                   user_ids.emplace_back(users.key(position));
               }
               last->emplace(Last{property_types, user_group_properties, accesspoint_properties,
                                  authpoint_properties, std::move(user_ids), properties});
               return properties;
           });
}

rx::Observable<ControllerTablePtr> create_controllers_stream(const Events& event_stream, vantic::RpcWrapper rpc) {
    const auto accesspoints = create_accesspoints_stream(event_stream, rpc);
    const auto [authpoints, accesspoint_authpoints] = create_authpoints_streams(event_stream, rpc);
    const auto users_groups = create_users_groups_stream(event_stream, rpc);
    const auto user_codes = create_user_codes_stream(event_stream, rpc);
    const auto user_media = create_user_media_stream(event_stream, rpc);
    const auto accesspoint_rights = create_accesspoint_rights_stream(event_stream, rpc, authpoints, users_groups);
    const auto time_profiles = create_timeprofile_stream(event_stream, rpc);
    const auto holidays = create_holidays_stream(event_stream, rpc);
    const auto properties = create_properties_stream(event_stream, rpc, users_groups);

    // The fetches of one batch run back to back, each blocking the loop, so
    // the quiet time lets only the last of their re-emissions through. The
    // steps that join models meanwhile see the new rows of one beside the old
    // rows of another (a group deleted, its memberships not yet fetched
    // again): their failures count only once the batch is through.
    return rx::combine_latest(accesspoints, accesspoint_authpoints, accesspoint_rights, time_profiles, holidays,
                              users_groups, user_codes, user_media, properties) |
           rx::debounce(assembly_quiet_time) |
           // A batch that changed no input still gives a table: the last one.
           rx::starmap(memoized<Records, Records, GroupedRights, Records, Records, SharedUsersGroups, GroupedRecords,
                                GroupedRecords, Records>(
               {"combine_controllers"},
               [plans = std::make_shared<DatasetPlans>()](
                   const Records& accesspoints, const Records& accesspoint_authpoints,
                   const GroupedRights& accesspoint_rights, const Records& time_profiles, const Records& holidays,
                   const SharedUsersGroups& users_groups, const GroupedRecords& user_codes,
                   const GroupedRecords& user_media, const Records& properties) {
                   // After a rename, or a change of rights, codes or media in place
                   // alone, every dataset keeps its plan, and only those it
                   // reaches get a content of their own.
                   return std::make_shared<const ControllerTable>(
                       combine_controllers(accesspoints, accesspoint_authpoints, accesspoint_rights, time_profiles,
                                           holidays, users_groups, user_codes, user_media, properties, plans.get()));
               }));
}

}  // namespace quarnsync
