/*
 * Checks how prepared site data is assembled into a table with one dataset per controller host. A
 * `Site` holds raw rows as JSON; a test changes them, then `prepare()` or `combine()` turns the
 * whole document into prepared inputs or a finished table. The expectations cover four things:
 * what a dataset contains and in which order, how controllers are grouped by host, which error is
 * reported first for bad rows, and when two datasets count as equal. The parameterised suites
 * start from a fresh `Site` in each case and apply one change to it, so cases do not influence
 * each other. The last test alone touches global state, the log sink and level, and puts it back
 * at its end.
 */
#include "quarnsync/assembly/assembly.hpp"

#include "../preparations/json_fixtures.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "quarnsync/service/log.hpp"
#include "support/assembled_site.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;
using testing_support::PreparedSite;

// The rows of a small site: controller 1 (host 10.0.0.1) with authorization
// points 11 and 12, the door 2 with authorization point 21. Ann (7) is in
// group B (IT), which is a subgroup of Staff (A); Bob (8) has a right of his
// own on 1, Staff a right on 1, Cid (9) a right on the door only. Property
// types 3 (Host), 4 (Password) and 5 (Floor) are controller property types;
// 7 (a person's note) is not.
struct Site {
    // Many rows are there to be left out of controller 1's dataset: right r3 with its profile P2,
    // Cid's code, medium and value, the door's point 21, and the values of property type 7 (u2,
    // g2, p3, q2). Right r1 names time profile "0", which has no row here; the expected dataset
    // nevertheless holds a profile "0" that covers every day in full. Changing an id or the order
    // of rows affects many expectations below, since those compare keys in order.
    json::object models = object(R"({
        "AccessPoints": [{"id":"1","label":"Main","function":2},{"id":"2","label":"Side","function":1}],
        "AuthorizationPoints": [{"id":"11","accessPointId":"1"},{"id":"12","accessPointId":"1"},
                                {"id":"21","accessPointId":"2"}],
        "Rights": [{"id":"r1","userId":"8","authorizationPointId":"11","timeProfileId":"0"},
                   {"id":"r2","userId":"A","authorizationPointId":"12","timeProfileId":"P1"},
                   {"id":"r3","userId":"9","authorizationPointId":"21","timeProfileId":"P2"}],
        "TimeProfiles": [{"id":"P1","label":"Office"},{"id":"P2","label":"Night"}],
        "TimeSlots": [{"id":"s1","timeProfileId":"P1","endTime":"17:00:00"}],
        "HolidayCalendars": [{"id":"1","label":"Default"}],
        "Holidays": [{"id":"h1","startDate":"2025-12-25T00:00:00","endDate":"2025-12-26T00:00:00","Default":true}],
        "UsersGroups": [{"id":"7","label":"Ann","class":1},{"id":"8","label":"Bob","class":1},
                        {"id":"9","label":"Cid","class":1},{"id":"A","label":"Staff","class":2},
                        {"id":"B","label":"IT","class":2}],
        "UserGroupRelations": [{"id":"1","parentId":"A","childId":"B"},{"id":"2","parentId":"B","childId":"7"}],
        "Codes": [{"id":"c7","userId":"7","code":"1"},{"id":"c8","userId":"8","code":"2"},
                  {"id":"c9","userId":"9","code":"3"}],
        "Media": [{"id":"m8","userId":"8","uid":"04AA"},{"id":"m9","userId":"9","uid":"04BB"}],
        "Properties": [
            {"id":"1","label":"Properties","propertyType":0,"parentId":"0","valueSpecId":"0"},
            {"id":"2","label":"Controller","propertyType":0,"parentId":"1","valueSpecId":"0"},
            {"id":"3","label":"Host","propertyType":1,"parentId":"2","valueSpecId":"0"},
            {"id":"4","label":"Password","propertyType":9,"parentId":"2","valueSpecId":"0"},
            {"id":"5","label":"Floor","propertyType":2,"parentId":"2","valueSpecId":"0"},
            {"id":"6","label":"Person","propertyType":0,"parentId":"1","valueSpecId":"0"},
            {"id":"7","label":"Note","propertyType":1,"parentId":"6","valueSpecId":"0"}],
        "UserPropertyData": [{"id":"u1","baseId":"8","propertyId":"5","value":2},
                             {"id":"u2","baseId":"8","propertyId":"7","value":"x"},
                             {"id":"u3","baseId":"9","propertyId":"5","value":1},
                             {"id":"g1","baseId":"A","propertyId":"5","value":3},
                             {"id":"g2","baseId":"A","propertyId":"7","value":"y"},
                             {"id":"g3","baseId":"B","propertyId":"5","value":4}],
        "AccessPointPropertyData": [{"id":"p1","baseId":"1","propertyId":"3","value":"10.0.0.1"},
                                    {"id":"p2","baseId":"1","propertyId":"4","value":"secret"},
                                    {"id":"p3","baseId":"1","propertyId":"7","value":"z"},
                                    {"id":"p4","baseId":"2","propertyId":"3","value":"10.0.0.2"}],
        "AuthPointPropertyData": [{"id":"q1","baseId":"11","propertyId":"5","value":1},
                                  {"id":"q2","baseId":"11","propertyId":"7","value":0},
                                  {"id":"q3","baseId":"21","propertyId":"5","value":1}]})");

    // An access point's numeric `function` is looked up here by its text form, so function 2 gives
    // "Controller" and makes access point 1 a controller, while function 1 gives "Door" and keeps
    // access point 2 out of the table.
    json::object functions = object(R"({"1":"Door","2":"Controller"})");

    // Returns a reference into `models`, so changes made through it show in the next `document()`.
    // A model name that is not in `models` throws from `at`, and a misspelt name therefore cannot
    // silently add a table.
    json::array& rows(std::string_view model) { return models.at(model).as_array(); }
    RowTable table(std::string_view model) const { return RowTable(models.at(model).as_array()); }

    // The row of `model` whose id is `id`.
    json::object& row(std::string_view model, std::string_view id) {
        // Rows are searched from the front, and `at("id")` throws on a row that has no id. A test
        // that erases an id must therefore make its other lookups in that model first. Ids match
        // only as strings: a numeric 1 would not equal "1".
        for (json::value& row : rows(model)) {
            if (row.at("id") == json::value(id)) return row.as_object();
        }
        // A lookup that finds nothing is an error in the test itself. It throws a type other than
        // `DataError`, so it cannot pass for one of the expected data failures.
        throw std::logic_error("no row " + std::string(id) + " of " + std::string(model));
    }

    // Makes access point `id` a controller whose own values are `values` (rows as JSON text).
    void add_controller(const std::string& id, const char* values) {
        // The row goes to the end of the table, so added controllers follow controller 1 in the
        // order of the calls. Function 2 is what makes the new access point a controller.
        rows("AccessPoints").push_back(json::object{{"id", id}, {"label", "AP " + id}, {"function", 2}});
        // The parsed value needs a name of its own: looping directly over `as_array()` of a
        // temporary would leave the loop reading an array that is already destroyed.
        const json::value parsed = json::parse(values);
        for (const json::value& value : parsed.as_array()) {
            rows("AccessPointPropertyData").push_back(value);
        }
    }

    // Every model's rows, and the fields of every row, in the reverse order.
    void reverse() {
        // `rows` here is a reference to the model's value inside `models` and hides the method of
        // the same name, so the assignment at the end of the loop body replaces the table in
        // place. The models themselves keep their order.
        for (auto& [model, rows] : models) {
            json::array reversed;
            // The iterator starts past the last row, so it is stepped back before each use. An
            // empty table ends the loop at once and stays empty.
            for (auto row = rows.as_array().end(); row != rows.as_array().begin();) {
                --row;
                json::object fields;
                for (auto field = row->as_object().end(); field != row->as_object().begin();) {
                    --field;
                    // Copies the field's value as it stands: only the order of the fields is
                    // turned round, not the inside of a nested value.
                    fields.emplace(field->key(), field->value());
                }
                reversed.push_back(std::move(fields));
            }
            // The old array may be replaced only now, because the iterators above walk through it.
            rows = std::move(reversed);
        }
    }

    // Copies the rows into a new document at each call, so whatever was prepared or combined
    // earlier does not follow later changes to the site.
    json::object document() const {
        return json::object{{"models", models}, {"mappings", json::object{{"AccessPointFunction", functions}}}};
    }
    PreparedSite prepare() const { return testing_support::prepare_site(document()); }
    ControllerTable combine() const { return testing_support::assembled_table(document()); }
};

std::vector<std::string> hosts(const ControllerTable& table) {
    std::vector<std::string> names;
    for (const auto& entry : table) {
        names.push_back(json::serialize(entry.host.to_json()));
    }
    return names;
}

// Four inputs give five maps because the second input carries two of them, the values of users and
// those of groups.
TEST(CombineProperties, HoldsTheFiveMapsInOrder) {
    const Site site;
    const RowTable people = site.table("UsersGroups");
    const RowTable relations = site.table("UserGroupRelations");
    const UsersGroups users_groups = prepare_users_groups(people, relations);
    const json::object property_types =
        prepare_property_types(site.table("Properties"), RowTable(json::array()));
    // Values of users and of groups stand in one table and are told apart by whom `baseId` names,
    // which is why the prepared users and groups are needed here: u1 belongs to user 8, g1 to
    // group A.
    const json::object user_group_properties = prepare_user_group_properties(
        prepare_property_data(site.table("UserPropertyData"), "UserPropertyData"), users_groups);
    const json::object accesspoint_properties =
        prepare_property_data(site.table("AccessPointPropertyData"), "AccessPointPropertyData");
    const json::object authpoint_properties =
        prepare_property_data(site.table("AuthPointPropertyData"), "AuthPointPropertyData");
    const json::object properties =
        combine_properties(property_types, user_group_properties, accesspoint_properties, authpoint_properties);
    // The order of the entries is checked through the key list, since comparing two JSON objects
    // with `==` ignores the order of their keys.
    EXPECT_EQ(keys(properties), (std::vector<std::string>{"property_types", "user_properties", "group_properties",
                                                          "accesspoint_properties", "authpoint_properties"}));
    EXPECT_EQ(properties.at("property_types"), property_types);
    EXPECT_EQ(properties.at("user_properties"), user_group_properties.at("user_properties"));
    EXPECT_EQ(properties.at("group_properties"), user_group_properties.at("group_properties"));
    EXPECT_EQ(properties.at("accesspoint_properties"), accesspoint_properties);
    EXPECT_EQ(properties.at("authpoint_properties"), authpoint_properties);
}

// Traces the two rights that reach controller 1. r1 comes first and brings Bob, so "8" leads the
// users, groups and codes; r2 follows with Staff, whose `userId` "A" turns into `groupId` and
// `groupName`, and Ann comes after Bob. Two ends are moved to the last second they cover: slot s1
// goes from 17:00:00 to 17:00:59, and holiday h1 from midnight of the 26th to 23:59:59 on the
// 25th. Ann has no medium, so only m8 appears.
TEST(CombineControllers, DatasetHoldsWhatTheControllerNeedsInOrder) {
    const Site site;
    const ControllerTable table = site.combine();
    ASSERT_EQ(hosts(table), (std::vector<std::string>{"\"10.0.0.1\""}));
    // Bob's own right brings Bob and his personal group; Staff's right brings
    // Staff and Ann through Staff's member list, but not the subgroup IT or its
    // values. Cid's right is on the door and reaches no dataset.
    EXPECT_EQ(ordered(table[0].dataset.to_json()), ordered(R"({
        "accesspoints":{"1":{"id":"1","label":"Main","function":2,"functionName":"Controller"}},
        "authpoints":{"11":{"id":"11","accessPointId":"1"},"12":{"id":"12","accessPointId":"1"}},
        "rights":{"r1":{"id":"r1","userId":"8","authorizationPointId":"11","timeProfileId":"0","accessPointId":"1",
                        "userName":"Bob","groupId":"8","groupName":"Bob"},
                  "r2":{"id":"r2","authorizationPointId":"12","timeProfileId":"P1","accessPointId":"1",
                        "groupId":"A","groupName":"Staff"}},
        "timeprofiles":{
            "0":{"id":"0","label":"always","timeslots":{"0":{"id":"0","timeProfileId":"0","startTime":"00:00:00",
                 "endTime":"23:59:59","monday":true,"tuesday":true,"wednesday":true,"thursday":true,"friday":true,
                 "saturday":true,"sunday":true,"holiday":true}}},
            "P1":{"id":"P1","label":"Office","timeslots":{"s1":{"id":"s1","timeProfileId":"P1","endTime":"17:00:59"}}}},
        "holidays":{"h1":{"id":"h1","startDate":"2025-12-25T00:00:00","endDate":"2025-12-25T23:59:59","Default":true}},
        "users":{"8":{"id":"8","label":"Bob","class":1},"7":{"id":"7","label":"Ann","class":1}},
        "groups":{"8":{"id":"8","label":"Bob","class":1,"groupIds":[],"userIds":["8"]},
                  "A":{"id":"A","label":"Staff","class":2,"groupIds":["B"],"userIds":["7"]}},
        "codes":{"c8":{"id":"c8","userId":"8","code":"2"},"c7":{"id":"c7","userId":"7","code":"1"}},
        "media":{"m8":{"id":"m8","userId":"8","uid":"04AA"}},
        "properties":{
            "3":{"id":"3","label":"Host","propertyType":1,"parentId":"2","valueSpecId":"0",
                 "path":["Properties","Controller","Host"],"valueSpec":null},
            "4":{"id":"4","label":"Password","propertyType":9,"parentId":"2","valueSpecId":"0",
                 "path":["Properties","Controller","Password"],"valueSpec":null},
            "5":{"id":"5","label":"Floor","propertyType":2,"parentId":"2","valueSpecId":"0",
                 "path":["Properties","Controller","Floor"],"valueSpec":null}},
        "userproperties":{"u1":{"id":"u1","baseId":"8","propertyId":"5","value":2}},
        "groupproperties":{"g1":{"id":"g1","baseId":"A","propertyId":"5","value":3}},
        "accesspointproperties":{"p1":{"id":"p1","baseId":"1","propertyId":"3","value":"10.0.0.1"},
                                 "p2":{"id":"p2","baseId":"1","propertyId":"4","value":"secret"}},
        "authpointproperties":{"q1":{"id":"q1","baseId":"11","propertyId":"5","value":1}}})"));
}

TEST(CombineControllers, WithoutControllersTheTableIsEmpty) {
    Site site;
    // The function name must match exactly: with a small "c" access point 1 is no longer taken for
    // a controller, and the result is an empty table instead of an error.
    site.functions["2"] = "controller";
    EXPECT_TRUE(site.combine().empty());
}

TEST(CombineControllers, DatasetsWithoutRightsHoldHolidaysAndPropertyTypesOnly) {
    Site site;
    // Empties the table but keeps the model in the document, so this is a site without rights and
    // not one that lacks the model.
    site.rows("Rights").clear();
    const PreparedSite prepared = site.prepare();
    const ControllerTable table = prepared.assemble();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    // The shape of a dataset is fixed: all fourteen entries are present even when nothing fills
    // them. The eight named below depend on rights and must be empty objects, not absent.
    EXPECT_EQ(dataset.size(), 14u);
    for (const char* entry : {"rights", "timeprofiles", "users", "groups", "codes", "media", "userproperties",
                              "groupproperties"}) {
        EXPECT_TRUE(dataset.at(entry).as_object().empty()) << entry;
    }
    // Holidays and property types are taken over whole, whoever has rights and whichever types
    // have values. Comparing with the prepared maps shows that assembly neither drops nor adds
    // entries here.
    EXPECT_EQ(dataset.at("holidays"), *prepared.holidays);
    EXPECT_EQ(dataset.at("properties"), prepared.properties->at("property_types"));
}

// One way of changing the site's hosts, with the grouping it must lead to.
struct HostCase {
    // Becomes part of the test's name, so it must be unique within the suite and hold only
    // characters that GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    std::function<void(Site&)> change;
    // Host (as JSON text) and the access points of its dataset, in table order.
    std::vector<std::pair<std::string, std::vector<std::string>>> datasets;
};

class CombineControllersHosts : public testing::TestWithParam<HostCase> {};

// Reduces each dataset to its host and the keys of its access points, then compares the whole
// list. A wrong group, a wrong order of hosts and a wrong order of controllers inside one dataset
// all fail here.
TEST_P(CombineControllersHosts, FileControllersByHostValue) {
    Site site;
    GetParam().change(site);
    const ControllerTable table = site.combine();
    std::vector<std::pair<std::string, std::vector<std::string>>> datasets;
    for (const auto& entry : table) {
        datasets.emplace_back(json::serialize(entry.host.to_json()),
                              keys(entry.dataset.to_json().at("accesspoints").as_object()));
    }
    EXPECT_EQ(datasets, GetParam().datasets);
}

// Datasets are expected in the order in which their hosts first turn up among the access points.
// Since `add_controller` appends, controller 1's host leads in every case, also where that host is
// null.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombineControllersHosts,
    testing::Values(
        HostCase{"SameHostSharesOneDataset",
                 [](Site& site) {
                     // The same host as controller 1, so both land in one dataset, keyed "1" then
                     // "5".
                     site.add_controller("5", R"([{"id":"p5","baseId":"5","propertyId":"3","value":"10.0.0.1"}])");
                 },
                 {{"\"10.0.0.1\"", {"1", "5"}}}},
        HostCase{"MissingAndNullHostValuesShareTheNullHost",
                 [](Site& site) {
                     // Three ways of having no host: 5 has a password but no row for type 3, 6 has
                     // a row whose value is null, and 7 has a row without any `value` field. All
                     // three must end up together.
                     site.add_controller("5", R"([{"id":"p5","baseId":"5","propertyId":"4","value":"pw"}])");
                     site.add_controller("6", R"([{"id":"p6","baseId":"6","propertyId":"3","value":null}])");
                     site.add_controller("7", R"([{"id":"p7","baseId":"7","propertyId":"3"}])");
                 },
                 {{"\"10.0.0.1\"", {"1"}}, {"null", {"5", "6", "7"}}}},
        HostCase{"EmptyHostIsFiledApartFromNull",
                 [](Site& site) {
                     // An empty string is a host value in its own right, while 6, which has no
                     // values at all, has the null host. Treating both alike would merge the two
                     // datasets.
                     site.add_controller("5", R"([{"id":"p5","baseId":"5","propertyId":"3","value":""}])");
                     site.add_controller("6", "[]");
                 },
                 {{"\"10.0.0.1\"", {"1"}}, {"\"\"", {"5"}}, {"null", {"6"}}}},
        HostCase{"FirstHostValueOfTheAccessPointCounts",
                 [](Site& site) {
                     // Two rows give type 3 for the same access point; p5 stands first in the
                     // table and so decides the host.
                     site.add_controller("5", R"([{"id":"p5","baseId":"5","propertyId":"3","value":"10.0.0.5"},
                                                  {"id":"p6","baseId":"5","propertyId":"3","value":"10.0.0.6"}])");
                 },
                 {{"\"10.0.0.1\"", {"1"}}, {"\"10.0.0.5\"", {"5"}}}},
        HostCase{"WithoutHostPropertyTypeEveryControllerHasTheNullHost",
                 [](Site& site) {
                     // Relabelling type 3 changes its path, and then no type is at
                     // Controller/Host. The host rows p1 and p5 remain but no longer count as
                     // hosts, so controllers 1 and 5 share the null host.
                     site.row("Properties", "3")["label"] = "Address";
                     site.add_controller("5", R"([{"id":"p5","baseId":"5","propertyId":"3","value":"10.0.0.5"}])");
                 },
                 {{"null", {"1", "5"}}}},
        HostCase{"HostPropertyTypeIsFoundByPathNotLabel",
                 [](Site& site) {
                     // Type 4 comes before 3, and before both a type 9 labelled "Host" at
                     // Controller/Network/Host; 3 still holds the path Controller/Host.
                     json::array& types = site.rows("Properties");
                     // Positions 2 and 3 hold types 3 and 4, so the swap puts Password ahead of
                     // Host.
                     std::swap(types[2], types[3]);
                     types.insert(types.begin(), json::parse(R"(
                         {"id":"8","label":"Network","propertyType":0,"parentId":"2","valueSpecId":"0"})"));
                     // Inserted last and therefore first in the table: the ids now run 9, 8, 1, 2,
                     // 4, 3, 5, 6, 7. A search for the first label "Host" would stop at 9.
                     types.insert(types.begin(), json::parse(R"(
                         {"id":"9","label":"Host","propertyType":1,"parentId":"8","valueSpecId":"0"})"));
                     site.rows("AccessPointPropertyData")
                         .push_back(json::parse(R"({"id":"p9","baseId":"1","propertyId":"9","value":"10.0.0.9"})"));
                 },
                 {{"\"10.0.0.1\"", {"1"}}}}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST(CombineControllers, RightsOfOneGroupBringItsMembersOnce) {
    Site site;
    // A second right of Staff, and one of IT, whose member Ann is already in.
    site.rows("Rights").push_back(
        object(R"({"id":"r4","userId":"A","authorizationPointId":"11","timeProfileId":"P1"})"));
    // This right makes IT an owner in its own name. As a mere subgroup of Staff it stays out of
    // the dataset, as the full dataset above shows.
    site.rows("Rights").push_back(
        object(R"({"id":"r5","userId":"B","authorizationPointId":"11","timeProfileId":"P1"})"));
    const ControllerTable table = site.combine();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    // The rights are taken in the order r1, r2, r4, r5. Bob comes with r1 and Ann with r2; r4
    // names Staff again and r5 reaches Ann a second time through IT, and neither adds another user
    // entry.
    EXPECT_EQ(keys(dataset.at("users").as_object()), (std::vector<std::string>{"8", "7"}));
    EXPECT_EQ(keys(dataset.at("groups").as_object()), (std::vector<std::string>{"8", "A", "B"}));
    // g3 is IT's value and arrives only because of r5. Staff's g2 stays out, being of type 7,
    // which is not a controller property type.
    EXPECT_EQ(keys(dataset.at("groupproperties").as_object()), (std::vector<std::string>{"g1", "g3"}));
}

// Its rights reach a controller through its authorization points: without
// them, the dataset holds the controller and its own values alone.
TEST(CombineControllers, ControllerWithoutAuthpointsStillGetsItsDataset) {
    Site site;
    json::array& authpoints = site.rows("AuthorizationPoints");
    // Removes the first two rows, 11 and 12, and leaves the door's 21. Rights r1 and r2 now name
    // authorization points that have no row; they are passed over without an error.
    authpoints.erase(authpoints.begin(), authpoints.begin() + 2);
    const ControllerTable table = site.combine();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    EXPECT_EQ(keys(dataset.at("accesspoints").as_object()), (std::vector<std::string>{"1"}));
    EXPECT_EQ(keys(dataset.at("accesspointproperties").as_object()), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(dataset.at("authpoints").as_object().empty());
    EXPECT_TRUE(dataset.at("authpointproperties").as_object().empty());
    EXPECT_TRUE(dataset.at("rights").as_object().empty());
}

TEST(CombineControllers, InputsAreLeftUnchanged) {
    const PreparedSite prepared = Site().prepare();
    // Reads the inputs anew at each call, since it holds only a reference to them. Serialised text
    // is compared because it would also reveal a changed order of keys, which object equality
    // would not.
    const auto inputs = [&prepared] {
        return json::serialize(json::array{*prepared.accesspoints, *prepared.accesspoint_authpoints,
                                           prepared.accesspoint_rights->to_json(), *prepared.time_profiles,
                                           *prepared.holidays, prepared.users_groups->to_json(),
                                           prepared.user_codes->to_json(), prepared.user_media->to_json(),
                                           *prepared.properties});
    };
    const std::string before = inputs();
    const ControllerTable first = prepared.assemble();
    EXPECT_EQ(inputs(), before);
    // And the same inputs assemble to the same datasets again.
    const ControllerTable second = prepared.assemble();
    // Must stop the test on a mismatch: the loop below runs over `first.size()` and indexes
    // `second` with the same numbers.
    ASSERT_EQ(hosts(second), hosts(first));
    for (std::size_t index = 0; index < first.size(); ++index) {
        EXPECT_EQ(json::serialize(second[index].dataset.to_json()), json::serialize(first[index].dataset.to_json()));
    }
}

// One fault put into the site, with the full text of the error it must cause.
struct FailureCase {
    const char* name;
    std::function<void(Site&)> change;
    std::string expected;  // empty: no failure
};

class CombineControllersFailures : public testing::TestWithParam<FailureCase> {};

// The change runs outside the guarded call, so only an error raised while combining can count as
// the expected one. The whole message is compared, not just a part of it.
TEST_P(CombineControllersFailures, NameModelRowAndField) {
    Site site;
    GetParam().change(site);
    if (GetParam().expected.empty()) {
        EXPECT_NO_THROW(site.combine());
    } else {
        EXPECT_EQ(failure_text<DataError>([&] { site.combine(); }), GetParam().expected);
    }
}

// Messages name the model, the row's id and the field; where the id itself is missing, only the
// model can be named. Values of type 7, such as p3, q2 and u2, are examined although they would be
// left out, because `propertyId` is what decides that. Rows that no controller reaches are
// different: r3 belongs to the door, so its unknown profile P9 causes no failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombineControllersFailures,
    testing::Values(
        FailureCase{"RightWithoutTimeProfile", [](Site& site) { site.row("Rights", "r2").erase("timeProfileId"); },
                    "Rights row 'r2': missing field 'timeProfileId'"},
        FailureCase{"RightNamingMissingTimeProfile",
                    [](Site& site) { site.row("Rights", "r2")["timeProfileId"] = "P9"; },
                    "Rights row 'r2': field 'timeProfileId' names no time profile: 'P9'"},
        FailureCase{"RightOfNoControllerIsNotExamined",
                    [](Site& site) { site.row("Rights", "r3")["timeProfileId"] = "P9"; }, ""},
        FailureCase{"AccessPointValueWithoutPropertyId",
                    [](Site& site) { site.row("AccessPointPropertyData", "p3").erase("propertyId"); },
                    "AccessPointPropertyData row 'p3': missing field 'propertyId'"},
        FailureCase{"AuthPointValueWithoutPropertyId",
                    [](Site& site) { site.row("AuthPointPropertyData", "q2").erase("propertyId"); },
                    "AuthPointPropertyData row 'q2': missing field 'propertyId'"},
        FailureCase{"UserValueWithoutPropertyId",
                    [](Site& site) { site.row("UserPropertyData", "u2").erase("propertyId"); },
                    "UserPropertyData row 'u2': missing field 'propertyId'"},
        FailureCase{"ControllerWithoutId", [](Site& site) { site.row("AccessPoints", "1").erase("id"); },
                    "AccessPoints: missing field 'id'"},
        FailureCase{"AuthpointWithoutId", [](Site& site) { site.row("AuthorizationPoints", "12").erase("id"); },
                    "AuthorizationPoints: missing field 'id'"},
        FailureCase{"UserWithoutId", [](Site& site) { site.row("UsersGroups", "8").erase("id"); },
                    "UsersGroups: missing field 'id'"},
        FailureCase{"GroupWithoutId", [](Site& site) { site.row("UsersGroups", "A").erase("id"); },
                    "UsersGroups: missing field 'id'"},
        FailureCase{"MemberUserThatIsNoUser",
                    [](Site& site) { site.row("UsersGroups", "A")["userIds"] = json::array{"7", "99"}; },
                    "UsersGroups row 'A': field 'userIds' names no user: '99'"},
        // Of faults in several places, the first as the datasets are assembled
        // one after another, each with its rights before its users' values.
        FailureCase{"FaultOfAnEarlierDatasetFirst",
                    [](Site& site) {
                        site.row("UserPropertyData", "u2").erase("propertyId");
                        // The host must differ from controller 1's. With a shared host the new
                        // right would join the first dataset, where rights are examined before
                        // users' values, and the other fault would be reported.
                        site.add_controller("3", R"([{"id":"p6","baseId":"3","propertyId":"3","value":"10.0.0.3"}])");
                        site.rows("AuthorizationPoints").push_back(object(R"({"id":"31","accessPointId":"3"})"));
                        site.rows("Rights").push_back(object(R"({"id":"r4","userId":"9","authorizationPointId":"31"})"));
                    },
                    "UserPropertyData row 'u2': missing field 'propertyId'"},
        FailureCase{"RightFaultOfADatasetBeforeItsUsersValues",
                    [](Site& site) {
                        // Both faults now lie in one dataset. Bob is already known from r1, yet
                        // his values are read only after all the rights, so r2's missing profile
                        // is reported.
                        site.row("UserPropertyData", "u2").erase("propertyId");
                        site.row("Rights", "r2").erase("timeProfileId");
                    },
                    "Rights row 'r2': missing field 'timeProfileId'"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Bob's rows put "c8" and then "c7" with code "X"; Ann's "c7" with code "1" then takes over the
// second place. A repeated key is thus no error, and the later owner's record wins.
TEST(CombineControllers, RecordUnderAKeyAlreadyPutReplacesItInItsPlace) {
    Site site;
    // Bob (8) comes first through his own right, then Ann (7) through Staff;
    // both own a code "c7" (a broken site): Ann's replaces Bob's at its position.
    site.rows("Codes").push_back(object(R"({"id":"c7","userId":"8","code":"X"})"));
    const ControllerTable table = site.combine();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    EXPECT_EQ(ordered(dataset.at("codes")), ordered(R"({"c8":{"id":"c8","userId":"8","code":"2"},
        "c7":{"id":"c7","userId":"7","code":"1"}})"));
}

// The updater's change detection on assembled datasets: equal content is
// unchanged whether or not the records are shared, and whatever the order.
TEST(CombineControllers, DatasetsCompareByContent) {
    const ControllerTable first = Site().combine();
    ASSERT_EQ(first.size(), 1u);
    // A reference into `first`, which has to live as long as this is used.
    const ControllerDataset& confirmed = first[0].dataset;

    // Against the confirmed dataset and against the same content assembled
    // from rows and fields in another order.
    Site reversed;
    reversed.reverse();
    const ControllerTable otherwise = reversed.combine();
    ASSERT_EQ(otherwise.size(), 1u);
    // One memo over the tables of every change, as if they were one after another: each table's
    // records stand at places the memo must not take for those of the table before.
    DigestMemo memo;
    // Answers one question, whether the change alters the dataset, in four ways that must agree:
    // by content against the confirmed dataset, by content against the reordered one, by digest
    // with the shared memo, and by digest without it.
    const auto changed = [&](const std::function<void(Site&)>& change) {
        Site site;
        change(site);
        const ControllerTable table = site.combine();
        // A second assembly of the same changed site, so that the digest without the memo is taken
        // from another table than the one compared above.
        const ControllerTable again = site.combine();
        const bool differs = !content_equal(confirmed, table.at(0).dataset);
        EXPECT_EQ(!content_equal(table.at(0).dataset, otherwise.at(0).dataset), differs);
        EXPECT_EQ(dataset_digest(table.at(0).dataset, &memo) != dataset_digest(confirmed), differs);
        EXPECT_EQ(dataset_digest(again.at(0).dataset) == dataset_digest(otherwise.at(0).dataset), !differs);
        return differs;
    };
    // A default-constructed dataset must not pass for a confirmed one, neither by content nor by
    // digest.
    EXPECT_FALSE(content_equal(confirmed, ControllerDataset())) << "the empty object differs";
    EXPECT_TRUE(content_equal(confirmed, first[0].dataset)) << "the same view";
    EXPECT_TRUE(content_equal(confirmed, otherwise[0].dataset)) << "rows and fields in another order";
    EXPECT_EQ(dataset_digest(confirmed), dataset_digest(otherwise[0].dataset)) << "rows and fields in another order";
    EXPECT_NE(dataset_digest(confirmed), dataset_digest(ControllerDataset())) << "the empty object differs";
    EXPECT_FALSE(changed([](Site&) {})) << "equal inputs, other records";
    // Moves r1 to the end, giving r2, r3, r1. Staff and Ann are then met before Bob, so users,
    // groups and codes change their order too, and not just the rights.
    EXPECT_FALSE(changed([](Site& site) {
        json::array& rights = site.rows("Rights");
        std::rotate(rights.begin(), rights.begin() + 1, rights.end());
    })) << "rights in another order";
    // The value changes from an integer to a floating-point number of the same size. The digests
    // must agree as well, otherwise the two kinds of comparison would contradict each other.
    EXPECT_FALSE(changed([](Site& site) { site.row("UserPropertyData", "u1")["value"] = 2.0; }))
        << "2 and 2.0 are one number";
    // Ann is in the dataset only as a member of Staff, so this checks that a change is noticed in
    // a record that no right names directly.
    EXPECT_TRUE(changed([](Site& site) { site.row("UsersGroups", "7")["label"] = "Anne"; }))
        << "a member user's label";
    EXPECT_TRUE(changed([](Site& site) { site.rows("Media").push_back(object(R"({"id":"m10","userId":"8"})")); }))
        << "one more medium";
    EXPECT_TRUE(changed([](Site& site) { site.row("Codes", "c8")["code"] = "3"; })) << "a member user's code";
    EXPECT_TRUE(changed([](Site& site) { site.row("TimeProfiles", "P1")["label"] = "Office hours"; }))
        << "a time profile in use";
    // P2 is used by r3 alone, a right on the door, so its label never enters the compared dataset.
    EXPECT_FALSE(changed([](Site& site) { site.row("TimeProfiles", "P2")["label"] = "Late"; }))
        << "a time profile of another controller";
}

// Rights prepared with the users and groups of the assembly name their owners
// by position; prepared with other users and groups (of the same rows), they
// name them by id, which the assembly looks up. The datasets must be the same.
TEST(CombineControllers, RightsPreparedWithOtherUsersAndGroupsGiveTheSameDatasets) {
    Site site;
    // Memberships stand in the rows themselves here, as `groupIds` and `userIds`. The id "8"
    // occurs twice, as user Bob and as a group, so a lookup by id can go wrong where a position
    // cannot: r1 must still bring Bob and not that group.
    site.rows("UsersGroups") = json::parse(R"([
        {"id":"7","class":1,"label":"Ann"},{"id":"8","class":1,"label":"Bob"},{"id":"9","class":1,"label":"Cid"},
        {"id":"A","class":2,"label":"Staff","groupIds":["B"]},{"id":"B","class":2,"label":"IT","userIds":["7"]},
        {"id":"8","class":2,"label":"Group with Bob's id"}])").as_array();
    site.rows("UserGroupRelations").clear();
    // Gives Ann a right of her own. Staff has already brought her as a user, so she is not added
    // again, but her personal group "7" is, after "8" and "A".
    site.rows("Rights").push_back(
        object(R"({"id":"r4","userId":"7","authorizationPointId":"11","timeProfileId":"P1"})"));
    const PreparedSite by_position = site.prepare();
    // Makes sure the first case really is the one by position: the rights must refer to the very
    // object the site holds, not to an equal one.
    ASSERT_EQ(by_position.accesspoint_rights->rights().users_groups(), by_position.users_groups.get());

    // The copy goes on using the same prepared rights; only its users and groups are exchanged
    // below, which is what breaks the match by position.
    PreparedSite by_id = by_position;
    const Rows people = shared_rows(site.rows("UsersGroups"));
    const Rows relations = shared_rows(site.rows("UserGroupRelations"));
    UsersGroups other = prepare_users_groups(*people, *relations);
    // Has to come before the move into the shared pointer, which makes the object const.
    other.hold_rows(people, relations);
    by_id.users_groups = std::make_shared<const UsersGroups>(std::move(other));

    const ControllerTable prepared = by_position.assemble();
    const ControllerTable looked_up = by_id.assemble();
    ASSERT_EQ(prepared.size(), 1u);
    ASSERT_EQ(looked_up.size(), 1u);
    EXPECT_EQ(ordered(prepared[0].dataset.to_json()), ordered(looked_up[0].dataset.to_json()));
    EXPECT_EQ(keys(prepared[0].dataset.to_json().at("users").as_object()), (std::vector<std::string>{"8", "7"}));
    EXPECT_EQ(keys(prepared[0].dataset.to_json().at("groups").as_object()), (std::vector<std::string>{"8", "A", "7"}));

    // Written straight to text, each dataset reads exactly as its JSON serialises.
    for (const ControllerDataset& dataset : {prepared[0].dataset, looked_up[0].dataset, ControllerDataset()}) {
        // `append_json` adds to what the text already holds, so each dataset needs a new, empty
        // string. The default-constructed dataset is included to cover the case without content.
        std::string text;
        dataset.append_json(text);
        EXPECT_EQ(text, json::serialize(dataset.to_json()));
    }
}

// One memo serves the comparisons of a whole table, against confirmed
// datasets from different assemblies.
TEST(CombineControllers, RememberedComparisonsHoldOnlyForTheSamePairOfRecords) {
    const ControllerTable current = Site().combine();
    Site renamed;
    renamed.row("UsersGroups", "7")["label"] = "Anne";
    const ControllerTable older = renamed.combine();
    // Same content as `current`, but assembled separately, so its records are different objects.
    const ControllerTable equal = Site().combine();

    ComparisonMemo memo;
    // The left side stays the same while the right side changes. If an answer were remembered for
    // Ann's record in `current` alone, the "different" found here would wrongly carry over to the
    // next line; the third comparison checks the opposite direction, after an "equal".
    EXPECT_FALSE(content_equal(current[0].dataset, older[0].dataset, &memo));
    EXPECT_TRUE(content_equal(current[0].dataset, equal[0].dataset, &memo));
    EXPECT_FALSE(content_equal(current[0].dataset, older[0].dataset, &memo));
}

TEST(CombineControllers, LogsEachStepAtDebugLevel) {
    // Prepared before the sink is set, so that whatever the preparation logs does not end up in
    // the compared text.
    const PreparedSite prepared = Site().prepare();
    const json::object& properties = *prepared.properties;
    std::ostringstream sink;
    log::set_sink(sink);
    log::set_level(log::Level::DEBUG);
    // The prepared properties hold the values of users and groups as separate entries, so they are
    // put back into the single object that the function takes. Only the log line matters here; the
    // result is dropped.
    combine_properties(properties.at("property_types").as_object(),
                       json::object{{"user_properties", properties.at("user_properties")},
                                    {"group_properties", properties.at("group_properties")}},
                       properties.at("accesspoint_properties").as_object(),
                       properties.at("authpoint_properties").as_object());
    prepared.assemble();
    // The sink is a local stream and the log settings outlast this test, so the log must be
    // pointed elsewhere before the stream is destroyed.
    log::set_sink(std::cerr);
    log::set_level(log::Level::WARNING);
    // Exactly one line per call, in the order of the calls: assembling logs once for the whole
    // table and does not combine the properties again.
    EXPECT_EQ(sink.str(), "combine_properties\ncombine_controllers\n");
}

}  // namespace
}  // namespace quarnsync
