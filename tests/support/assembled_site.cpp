/*
 * Takes a site document through the preparations and the assembly in plain function calls, so that
 * a test can go from JSON rows to a controller table or dataset in one step. prepare_site() wraps
 * the rows of each model in a table and runs the preparations in the order of their dependencies:
 * authorization points and users before rights, users before properties. PreparedSite::assemble()
 * combines the results, and the assembled_ functions chain these steps, parsing the text first
 * where they are given one.
 */
#include "support/assembled_site.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "quarnsync/records/row_table.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace json = boost::json;
using namespace quarnsync;

namespace {

// The empty object is static so that the returned reference stays valid. A member that is present
// but not an object throws.
const json::object& object_or_empty(const json::object& document, std::string_view name) {
    static const json::object none;
    const json::value* found = document.if_contains(name);
    return found != nullptr ? found->as_object() : none;
}

Records shared(json::object&& records) { return std::make_shared<const json::object>(std::move(records)); }

// The rows must be attached while the entries can still be changed; afterwards they are shared as
// const.
GroupedRecords grouped(GroupedEntries&& entries, Rows rows) {
    entries.hold_rows(std::move(rows));
    return std::make_shared<const GroupedEntries>(std::move(entries));
}

}  // namespace

PreparedSite prepare_site(const json::object& site) {
    const json::object& models = object_or_empty(site, "models");
    // Each call builds a new table. Where it is used as a temporary it lives until the end of that
    // statement, so tables that a result holds on to, or that are used twice, get a name.
    const auto table = [&models](Models model) {
        static const json::array none;
        const json::value* rows = models.if_contains(wire_name(model));
        return std::make_shared<const RowTable>(rows != nullptr ? rows->as_array() : none);
    };
    // The keys are strings because JSON object keys cannot be numbers.
    const json::object default_functions{{"1", "Door"}, {"2", "Controller"}};
    const json::value* functions = object_or_empty(site, "mappings").if_contains("AccessPointFunction");
    // The slash is part of a single key and not a path into nested objects.
    const json::value* calendar = object_or_empty(site, "systemProperties").if_contains("Regional/Holiday Calendar");

    PreparedSite prepared;
    prepared.accesspoints = shared(prepare_accesspoints(
        *table(Models::accesspoints), functions != nullptr ? functions->as_object() : default_functions));
    const Rows authpoints = table(Models::authpoints);
    prepared.authpoints = shared(prepare_authpoints(*authpoints));
    prepared.accesspoint_authpoints = shared(prepare_accesspoint_authpoints(*authpoints));

    const Rows people = table(Models::users_groups);
    const Rows relations = table(Models::user_group_relations);
    UsersGroups users_groups = prepare_users_groups(*people, *relations);
    users_groups.hold_rows(people, relations);
    prepared.users_groups = std::make_shared<const UsersGroups>(std::move(users_groups));
    const Rows codes = table(Models::codes);
    prepared.user_codes = grouped(prepare_user_codes(*codes), codes);
    const Rows media = table(Models::media);
    prepared.user_media = grouped(prepare_user_media(*media), media);

    const Rows rights = table(Models::rights);
    // Needs the authorization points and users already stored in `prepared`, so it cannot move
    // above them. The rows are attached before the rights are moved on into
    // prepare_accesspoint_rights().
    PreparedRights prepared_rights = prepare_rights(*rights, prepared.authpoints, prepared.users_groups);
    prepared_rights.hold_rows(rights);
    prepared.accesspoint_rights =
        std::make_shared<const AccesspointRights>(prepare_accesspoint_rights(std::move(prepared_rights)));

    prepared.time_profiles =
        shared(prepare_timeprofiles(*table(Models::time_profiles), prepare_timeslots(*table(Models::time_slots))));
    prepared.holidays = shared(prepare_holidays(*table(Models::holidays),
                                                calendar != nullptr ? *calendar : json::value(1),
                                                *table(Models::holiday_calendars)));
    const auto property_data = [&table](Models model) { return prepare_property_data(*table(model), wire_name(model)); };
    // User properties are worked out against the prepared users and groups, so this too has to
    // come after them.
    prepared.properties = shared(combine_properties(
        prepare_property_types(*table(Models::properties), *table(Models::property_value_specs)),
        prepare_user_group_properties(property_data(Models::user_property_data), *prepared.users_groups),
        property_data(Models::accesspoint_property_data), property_data(Models::authpoint_property_data)));
    return prepared;
}

// The authorization points are not passed on by themselves; they have already gone into the
// rights. Nothing is consumed, so a test may change an input and assemble again.
ControllerTable PreparedSite::assemble() const {
    return combine_controllers(accesspoints, accesspoint_authpoints, accesspoint_rights, time_profiles, holidays,
                               users_groups, user_codes, user_media, properties);
}

ControllerTable assembled_table(const json::object& site) { return prepare_site(site).assemble(); }

ControllerTable assembled_table(std::string_view site) { return assembled_table(json::parse(site).as_object()); }

ControllerDataset assembled_dataset(const json::object& site) {
    ControllerTable table = assembled_table(site);
    // Checked before front(), which is undefined on an empty table. The message gives the number
    // found.
    if (table.size() != 1) throw std::logic_error(fmt::format("a site of {} controller hosts, not one", table.size()));
    // The table is local, so its dataset can be moved out instead of copied.
    return std::move(table.front().dataset);
}

ControllerDataset assembled_dataset(std::string_view site) { return assembled_dataset(json::parse(site).as_object()); }

}  // namespace testing_support
