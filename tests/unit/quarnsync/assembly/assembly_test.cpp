#include "quarnsync/assembly/assembly.hpp"

#include "../preparations/json_fixtures.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/data_error.hpp"
#include "quarnsync/service/log.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;

// Prepared inputs of a small site: controller 1 (host 10.0.0.1) with
// authorization points 11 and 12, the door 2 with authorization point 21.
// Ann (7) is in group B, which is a subgroup of Staff (A); Bob (8) has a right
// of his own on 1, Staff a right on 1, Cid (9) a right on the door only.
// Property types 3 (Host), 4 (Password) and 5 (Floor) are controller
// property types; 7 is not.
struct Inputs {
    json::object accesspoints = object(R"({
        "1":{"id":"1","label":"Main","function":2,"functionName":"Controller"},
        "2":{"id":"2","label":"Side","function":1,"functionName":"Door"}})");
    json::object accesspoint_authpoints = object(R"({
        "1":{"11":{"id":"11","accessPointId":"1"},"12":{"id":"12","accessPointId":"1"}},
        "2":{"21":{"id":"21","accessPointId":"2"}}})");
    json::object accesspoint_rights = object(R"({
        "1":{"r1":{"id":"r1","userId":"8","authorizationPointId":"11","timeProfileId":"0","accessPointId":"1",
                   "userName":"Bob","groupId":"8","groupName":"Bob"},
             "r2":{"id":"r2","authorizationPointId":"12","timeProfileId":"P1","accessPointId":"1",
                   "groupId":"A","groupName":"Staff"}},
        "2":{"r3":{"id":"r3","userId":"9","authorizationPointId":"21","timeProfileId":"P2","accessPointId":"2",
                   "userName":"Cid","groupId":"9","groupName":"Cid"}}})");
    json::object time_profiles = object(R"({
        "P1":{"id":"P1","label":"Office","timeslots":{"s1":{"id":"s1","timeProfileId":"P1","endTime":"17:00:59"}}},
        "P2":{"id":"P2","label":"Night","timeslots":{}},
        "0":{"id":"0","label":"always","timeslots":{"0":{"id":"0","timeProfileId":"0","endTime":"23:59:59"}}}})");
    json::object holidays = object(R"({"h1":{"id":"h1","startDate":"2025-12-25T00:00:00",
        "endDate":"2025-12-25T23:59:59","Default":true}})");
    json::object users_groups = object(R"({
        "users":{"7":{"id":"7","label":"Ann","class":1},"8":{"id":"8","label":"Bob","class":1},
                 "9":{"id":"9","label":"Cid","class":1}},
        "groups":{"A":{"id":"A","label":"Staff","class":2,"groupIds":["B"],"userIds":["7"]},
                  "B":{"id":"B","label":"IT","class":2,"groupIds":[],"userIds":["7"]},
                  "7":{"id":"7","label":"Ann","class":1,"groupIds":[],"userIds":["7"]},
                  "8":{"id":"8","label":"Bob","class":1,"groupIds":[],"userIds":["8"]},
                  "9":{"id":"9","label":"Cid","class":1,"groupIds":[],"userIds":["9"]}}})");
    json::object user_codes = object(R"({"7":{"c7":{"id":"c7","userId":"7","code":"1"}},
        "8":{"c8":{"id":"c8","userId":"8","code":"2"}},"9":{"c9":{"id":"c9","userId":"9","code":"3"}}})");
    json::object user_media = object(R"({"8":{"m8":{"id":"m8","userId":"8","uid":"04AA"}},
        "9":{"m9":{"id":"m9","userId":"9","uid":"04BB"}}})");
    json::object property_types = object(R"({
        "3":{"id":"3","label":"Host","propertyType":1,"parentId":"2","path":["Properties","Controller","Host"]},
        "4":{"id":"4","label":"Password","propertyType":9,"parentId":"2",
             "path":["Properties","Controller","Password"]},
        "5":{"id":"5","label":"Floor","propertyType":2,"parentId":"2","path":["Properties","Controller","Floor"]}})");
    json::object user_group_properties = object(R"({
        "user_properties":{"8":{"u1":{"id":"u1","baseId":"8","propertyId":"5","value":2},
                                "u2":{"id":"u2","baseId":"8","propertyId":"7","value":"x"}},
                           "9":{"u3":{"id":"u3","baseId":"9","propertyId":"5","value":1}}},
        "group_properties":{"A":{"g1":{"id":"g1","baseId":"A","propertyId":"5","value":3},
                                 "g2":{"id":"g2","baseId":"A","propertyId":"7","value":"y"}},
                            "B":{"g3":{"id":"g3","baseId":"B","propertyId":"5","value":4}}}})");
    json::object accesspoint_properties = object(R"({
        "1":{"p1":{"id":"p1","baseId":"1","propertyId":"3","value":"10.0.0.1"},
             "p2":{"id":"p2","baseId":"1","propertyId":"4","value":"secret"},
             "p3":{"id":"p3","baseId":"1","propertyId":"7","value":"z"}},
        "2":{"p4":{"id":"p4","baseId":"2","propertyId":"3","value":"10.0.0.2"}}})");
    json::object authpoint_properties = object(R"({
        "11":{"q1":{"id":"q1","baseId":"11","propertyId":"5","value":1},
              "q2":{"id":"q2","baseId":"11","propertyId":"7","value":0}},
        "21":{"q3":{"id":"q3","baseId":"21","propertyId":"5","value":1}}})");

    // Makes access point `id` a controller whose own values are `values` (record maps by id).
    void add_controller(const std::string& id, const char* values) {
        accesspoints[id] = json::object{{"id", id}, {"label", "AP " + id}, {"function", 2}, {"functionName", "Controller"}};
        accesspoint_properties[id] = object(values);
    }

    ControllerTable combine() const {
        const json::object properties = combine_properties(property_types, user_group_properties,
                                                           accesspoint_properties, authpoint_properties);
        const auto shared = [](const json::object& value) { return std::make_shared<const json::object>(value); };
        return combine_controllers(shared(accesspoints), shared(accesspoint_authpoints),
                                   std::make_shared<const GroupedEntries>(json::object(accesspoint_rights)),
                                   shared(time_profiles), shared(holidays),
                                   std::make_shared<const UsersGroups>(json::object(users_groups)),
                                   std::make_shared<const GroupedEntries>(json::object(user_codes)),
                                   std::make_shared<const GroupedEntries>(json::object(user_media)),
                                   shared(properties));
    }
};

json::object& at(json::object& map, std::string_view key) { return map.at(key).as_object(); }

std::vector<std::string> hosts(const ControllerTable& table) {
    std::vector<std::string> names;
    for (const auto& entry : table) {
        names.push_back(json::serialize(entry.host.to_json()));
    }
    return names;
}

TEST(CombineProperties, HoldsTheFiveMapsInOrder) {
    const Inputs inputs;
    const json::object properties = combine_properties(inputs.property_types, inputs.user_group_properties,
                                                       inputs.accesspoint_properties, inputs.authpoint_properties);
    EXPECT_EQ(keys(properties), (std::vector<std::string>{"property_types", "user_properties", "group_properties",
                                                          "accesspoint_properties", "authpoint_properties"}));
    EXPECT_EQ(properties.at("user_properties"), inputs.user_group_properties.at("user_properties"));
    EXPECT_EQ(properties.at("group_properties"), inputs.user_group_properties.at("group_properties"));
    EXPECT_EQ(properties.at("authpoint_properties"), inputs.authpoint_properties);
}

TEST(CombineControllers, DatasetHoldsWhatTheControllerNeedsInOrder) {
    const Inputs inputs;
    const ControllerTable table = inputs.combine();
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
            "0":{"id":"0","label":"always","timeslots":{"0":{"id":"0","timeProfileId":"0","endTime":"23:59:59"}}},
            "P1":{"id":"P1","label":"Office","timeslots":{"s1":{"id":"s1","timeProfileId":"P1","endTime":"17:00:59"}}}},
        "holidays":{"h1":{"id":"h1","startDate":"2025-12-25T00:00:00","endDate":"2025-12-25T23:59:59","Default":true}},
        "users":{"8":{"id":"8","label":"Bob","class":1},"7":{"id":"7","label":"Ann","class":1}},
        "groups":{"8":{"id":"8","label":"Bob","class":1,"groupIds":[],"userIds":["8"]},
                  "A":{"id":"A","label":"Staff","class":2,"groupIds":["B"],"userIds":["7"]}},
        "codes":{"c8":{"id":"c8","userId":"8","code":"2"},"c7":{"id":"c7","userId":"7","code":"1"}},
        "media":{"m8":{"id":"m8","userId":"8","uid":"04AA"}},
        "properties":{
            "3":{"id":"3","label":"Host","propertyType":1,"parentId":"2","path":["Properties","Controller","Host"]},
            "4":{"id":"4","label":"Password","propertyType":9,"parentId":"2",
                 "path":["Properties","Controller","Password"]},
            "5":{"id":"5","label":"Floor","propertyType":2,"parentId":"2","path":["Properties","Controller","Floor"]}},
        "userproperties":{"u1":{"id":"u1","baseId":"8","propertyId":"5","value":2}},
        "groupproperties":{"g1":{"id":"g1","baseId":"A","propertyId":"5","value":3}},
        "accesspointproperties":{"p1":{"id":"p1","baseId":"1","propertyId":"3","value":"10.0.0.1"},
                                 "p2":{"id":"p2","baseId":"1","propertyId":"4","value":"secret"}},
        "authpointproperties":{"q1":{"id":"q1","baseId":"11","propertyId":"5","value":1}}})"));
}

TEST(CombineControllers, WithoutControllersTheTableIsEmpty) {
    Inputs inputs;
    at(inputs.accesspoints, "1")["functionName"] = "controller";
    EXPECT_TRUE(inputs.combine().empty());
}

TEST(CombineControllers, DatasetsWithoutRightsHoldHolidaysAndPropertyTypesOnly) {
    Inputs inputs;
    inputs.accesspoint_rights.clear();
    const ControllerTable table = inputs.combine();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    EXPECT_EQ(dataset.size(), 14u);
    for (const char* entry : {"rights", "timeprofiles", "users", "groups", "codes", "media", "userproperties",
                              "groupproperties"}) {
        EXPECT_TRUE(dataset.at(entry).as_object().empty()) << entry;
    }
    EXPECT_EQ(dataset.at("holidays"), inputs.holidays);
    EXPECT_EQ(dataset.at("properties"), inputs.property_types);
}

struct HostCase {
    const char* name;
    std::function<void(Inputs&)> change;
    // Host (as JSON text) and the access points of its dataset, in table order.
    std::vector<std::pair<std::string, std::vector<std::string>>> datasets;
};

class CombineControllersHosts : public testing::TestWithParam<HostCase> {};

TEST_P(CombineControllersHosts, FileControllersByHostValue) {
    Inputs inputs;
    GetParam().change(inputs);
    const ControllerTable table = inputs.combine();
    std::vector<std::pair<std::string, std::vector<std::string>>> datasets;
    for (const auto& entry : table) {
        datasets.emplace_back(json::serialize(entry.host.to_json()), keys(entry.dataset.to_json().at("accesspoints").as_object()));
    }
    EXPECT_EQ(datasets, GetParam().datasets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CombineControllersHosts,
    testing::Values(
        HostCase{"SameHostSharesOneDataset",
                 [](Inputs& in) {
                     in.add_controller("5", R"({"p5":{"id":"p5","baseId":"5","propertyId":"3","value":"10.0.0.1"}})");
                 },
                 {{"\"10.0.0.1\"", {"1", "5"}}}},
        HostCase{"MissingAndNullHostValuesShareTheNullHost",
                 [](Inputs& in) {
                     in.add_controller("5", R"({"p5":{"id":"p5","baseId":"5","propertyId":"4","value":"pw"}})");
                     in.add_controller("6", R"({"p6":{"id":"p6","baseId":"6","propertyId":"3","value":null}})");
                     in.add_controller("7", R"({"p7":{"id":"p7","baseId":"7","propertyId":"3"}})");
                 },
                 {{"\"10.0.0.1\"", {"1"}}, {"null", {"5", "6", "7"}}}},
        HostCase{"EmptyHostIsFiledApartFromNull",
                 [](Inputs& in) {
                     in.add_controller("5", R"({"p5":{"id":"p5","baseId":"5","propertyId":"3","value":""}})");
                     in.add_controller("6", "{}");
                 },
                 {{"\"10.0.0.1\"", {"1"}}, {"\"\"", {"5"}}, {"null", {"6"}}}},
        HostCase{"FirstHostValueOfTheAccessPointCounts",
                 [](Inputs& in) {
                     in.add_controller("5", R"({"p5":{"id":"p5","baseId":"5","propertyId":"3","value":"10.0.0.5"},
                                                "p6":{"id":"p6","baseId":"5","propertyId":"3","value":"10.0.0.6"}})");
                 },
                 {{"\"10.0.0.1\"", {"1"}}, {"\"10.0.0.5\"", {"5"}}}},
        HostCase{"WithoutHostPropertyTypeEveryControllerHasTheNullHost",
                 [](Inputs& in) {
                     at(in.property_types, "3")["path"] = json::array{"Properties", "Controller", "Address"};
                     in.add_controller("5", R"({"p5":{"id":"p5","baseId":"5","propertyId":"3","value":"10.0.0.5"}})");
                 },
                 {{"null", {"1", "5"}}}},
        HostCase{"HostPropertyTypeIsFoundByPathNotLabel",
                 [](Inputs& in) {
                     // Type 4 comes first in the map but 3 still holds the path Controller/Host.
                     json::object types;
                     types["4"] = in.property_types.at("4");
                     types["3"] = in.property_types.at("3");
                     in.property_types = std::move(types);
                 },
                 {{"\"10.0.0.1\"", {"1"}}}}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST(CombineControllers, RightsOfOneGroupBringItsMembersOnce) {
    Inputs inputs;
    // A second right of Staff, and one of IT, whose member Ann is already in.
    at(inputs.accesspoint_rights, "1")["r4"] = object(R"({"id":"r4","authorizationPointId":"11",
        "timeProfileId":"P1","accessPointId":"1","groupId":"A","groupName":"Staff"})");
    at(inputs.accesspoint_rights, "1")["r5"] = object(R"({"id":"r5","authorizationPointId":"11",
        "timeProfileId":"P1","accessPointId":"1","groupId":"B","groupName":"IT"})");
    const ControllerTable table = inputs.combine();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    EXPECT_EQ(keys(dataset.at("users").as_object()), (std::vector<std::string>{"8", "7"}));
    EXPECT_EQ(keys(dataset.at("groups").as_object()), (std::vector<std::string>{"8", "A", "B"}));
    EXPECT_EQ(keys(dataset.at("groupproperties").as_object()), (std::vector<std::string>{"g1", "g3"}));
}

TEST(CombineControllers, ControllerWithoutAuthpointsStillGetsItsDataset) {
    Inputs inputs;
    inputs.accesspoint_authpoints.erase("1");
    const ControllerTable table = inputs.combine();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    EXPECT_TRUE(dataset.at("authpoints").as_object().empty());
    EXPECT_TRUE(dataset.at("authpointproperties").as_object().empty());
    EXPECT_EQ(keys(dataset.at("rights").as_object()), (std::vector<std::string>{"r1", "r2"}));
}

TEST(CombineControllers, InputsAreLeftUnchanged) {
    const Inputs inputs;
    const Inputs before;
    inputs.combine();
    EXPECT_EQ(inputs.accesspoint_rights, before.accesspoint_rights);
    EXPECT_EQ(inputs.users_groups, before.users_groups);
    EXPECT_EQ(inputs.user_group_properties, before.user_group_properties);
}

struct FailureCase {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string expected;  // empty: no failure
};

class CombineControllersFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(CombineControllersFailures, NameModelRowAndField) {
    Inputs inputs;
    GetParam().change(inputs);
    if (GetParam().expected.empty()) {
        EXPECT_NO_THROW(inputs.combine());
    } else {
        EXPECT_EQ(failure_text<DataError>([&] { inputs.combine(); }), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CombineControllersFailures,
    testing::Values(
        FailureCase{"RightWithoutTimeProfile",
                    [](Inputs& in) { at(at(in.accesspoint_rights, "1"), "r2").erase("timeProfileId"); },
                    "Rights row 'r2': missing field 'timeProfileId'"},
        FailureCase{"RightNamingMissingTimeProfile",
                    [](Inputs& in) { at(at(in.accesspoint_rights, "1"), "r2")["timeProfileId"] = "P9"; },
                    "Rights row 'r2': field 'timeProfileId' names no time profile: 'P9'"},
        FailureCase{"RightOfNoControllerIsNotExamined",
                    [](Inputs& in) { at(at(in.accesspoint_rights, "2"), "r3")["timeProfileId"] = "P9"; }, ""},
        FailureCase{"AccessPointValueWithoutPropertyId",
                    [](Inputs& in) { at(at(in.accesspoint_properties, "1"), "p3").erase("propertyId"); },
                    "AccessPointPropertyData row 'p3': missing field 'propertyId'"},
        FailureCase{"AuthPointValueWithoutPropertyId",
                    [](Inputs& in) { at(at(in.authpoint_properties, "11"), "q2").erase("propertyId"); },
                    "AuthPointPropertyData row 'q2': missing field 'propertyId'"},
        FailureCase{"UserValueWithoutPropertyId",
                    [](Inputs& in) {
                        at(at(at(in.user_group_properties, "user_properties"), "8"), "u2").erase("propertyId");
                    },
                    "UserPropertyData row 'u2': missing field 'propertyId'"},
        FailureCase{"ControllerWithoutId", [](Inputs& in) { at(in.accesspoints, "1").erase("id"); },
                    "AccessPoints: missing field 'id'"},
        FailureCase{"AuthpointWithoutId",
                    [](Inputs& in) { at(at(in.accesspoint_authpoints, "1"), "12").erase("id"); },
                    "AuthorizationPoints: missing field 'id'"},
        FailureCase{"UserWithoutId", [](Inputs& in) { at(at(in.users_groups, "users"), "8").erase("id"); },
                    "UsersGroups: missing field 'id'"},
        FailureCase{"GroupWithoutId", [](Inputs& in) { at(at(in.users_groups, "groups"), "A").erase("id"); },
                    "UsersGroups: missing field 'id'"},
        FailureCase{"MemberUserThatIsNoUser",
                    [](Inputs& in) {
                        at(at(in.users_groups, "groups"), "A")["userIds"] = json::array{"7", "99"};
                    },
                    "UsersGroups row 'A': field 'userIds' names no user: '99'"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(CombineControllers, RecordUnderAKeyAlreadyPutReplacesItInItsPlace) {
    Inputs inputs;
    // Bob (8) comes first through his own right, then Ann (7) through Staff;
    // both own a code "c7" (a broken site): Ann's replaces Bob's at its position.
    at(inputs.user_codes, "8")["c7"] = object(R"({"id":"c7","userId":"8","code":"X"})");
    const ControllerTable table = inputs.combine();
    ASSERT_EQ(table.size(), 1u);
    const json::object dataset = table[0].dataset.to_json();
    EXPECT_EQ(ordered(dataset.at("codes")), ordered(R"({"c8":{"id":"c8","userId":"8","code":"2"},
        "c7":{"id":"c7","userId":"7","code":"1"}})"));
}

// The updater's change detection on assembled datasets: equal content is
// unchanged whether or not the records are shared, and whatever the order.
TEST(CombineControllers, DatasetsCompareByContent) {
    const Inputs inputs;
    const ControllerTable first = inputs.combine();
    ASSERT_EQ(first.size(), 1u);
    const ControllerDataset& confirmed = first[0].dataset;

    // Against the confirmed view and against the same content in memory of its own.
    const auto changed = [&](const std::function<void(Inputs&)>& change) {
        Inputs other;
        change(other);
        const ControllerTable table = other.combine();
        const bool differs = !content_equal(confirmed, table.at(0).dataset);
        EXPECT_EQ(!content_equal(table.at(0).dataset, confirmed.detached()), differs);
        DigestMemo memo;
        EXPECT_EQ(dataset_digest(table.at(0).dataset, &memo) != dataset_digest(confirmed), differs);
        EXPECT_EQ(dataset_digest(table.at(0).dataset) == dataset_digest(confirmed.detached()), !differs);
        return differs;
    };
    EXPECT_FALSE(content_equal(confirmed, ControllerDataset())) << "the empty object differs";
    EXPECT_TRUE(content_equal(confirmed, first[0].dataset)) << "the same view";
    EXPECT_TRUE(content_equal(confirmed, ControllerDataset(confirmed.to_json()))) << "the dataset as JSON";
    EXPECT_EQ(dataset_digest(confirmed), dataset_digest(ControllerDataset(confirmed.to_json()))) << "the dataset as JSON";
    EXPECT_NE(dataset_digest(confirmed), dataset_digest(ControllerDataset())) << "the empty object differs";
    EXPECT_FALSE(changed([](Inputs&) {})) << "equal inputs, other records";
    EXPECT_FALSE(changed([](Inputs& in) {
        json::object& rights = at(in.accesspoint_rights, "1");
        json::value first_right = rights.at("r1");
        rights.erase("r1");
        rights["r1"] = std::move(first_right);
    })) << "rights in another order";
    EXPECT_FALSE(changed([](Inputs& in) { at(at(at(in.user_group_properties, "user_properties"), "8"), "u1")["value"] = 2.0; }))
        << "2 and 2.0 are one number";
    EXPECT_TRUE(changed([](Inputs& in) { at(at(in.users_groups, "users"), "7")["label"] = "Anne"; }))
        << "a member user's label";
    EXPECT_TRUE(changed([](Inputs& in) { at(in.user_media, "8")["m10"] = object(R"({"id":"m10","userId":"8"})"); }))
        << "one more medium";
    EXPECT_TRUE(changed([](Inputs& in) { at(in.time_profiles, "P1")["label"] = "Office hours"; }))
        << "a time profile in use";
    EXPECT_FALSE(changed([](Inputs& in) { at(in.time_profiles, "P2")["label"] = "Late"; }))
        << "a time profile of another controller";
}

// One memo serves the comparisons of a whole table, against confirmed
// datasets from different assemblies.
// Rights prepared with the users and groups of the assembly name their owners
// by position; the datasets must be exactly those of the same records given
// as JSON, where every owner is looked up by id.
TEST(CombineControllers, PreparedRightsAndUsersGiveTheDatasetsOfTheSameRecordsAsJson) {
    const Inputs inputs;
    const RowTable people = rows(R"([
        {"id":"7","class":1,"label":"Ann"},{"id":"8","class":1,"label":"Bob"},{"id":"9","class":1,"label":"Cid"},
        {"id":"A","class":2,"label":"Staff","groupIds":["B"]},{"id":"B","class":2,"label":"IT","userIds":["7"]},
        {"id":"8","class":2,"label":"Group with Bob's id"}])");
    const RowTable relations = rows("[]");
    const RowTable right_rows = rows(R"([
        {"id":"r1","userId":"8","authorizationPointId":"11","timeProfileId":"0"},
        {"id":"r2","userId":"A","authorizationPointId":"12","timeProfileId":"P1"},
        {"id":"r3","userId":"9","authorizationPointId":"21","timeProfileId":"P2"},
        {"id":"r4","userId":"7","authorizationPointId":"11","timeProfileId":"P1"}])");
    const auto authpoints = std::make_shared<const RecordMap>(object(R"({"11":{"id":"11","accessPointId":"1"},
        "12":{"id":"12","accessPointId":"1"},"21":{"id":"21","accessPointId":"2"}})"));
    const auto users_groups = std::make_shared<const UsersGroups>(prepare_users_groups(people, relations));
    const auto rights = std::make_shared<const GroupedEntries>(
        prepare_accesspoint_rights(prepare_rights(right_rows, authpoints, users_groups)));
    ASSERT_NE(rights->prepared_rights(), nullptr);
    ASSERT_EQ(rights->prepared_rights()->users_groups(), users_groups.get());

    const auto shared = [](const json::object& value) { return std::make_shared<const json::object>(value); };
    const json::object properties = combine_properties(inputs.property_types, inputs.user_group_properties,
                                                       inputs.accesspoint_properties, inputs.authpoint_properties);
    const auto combine = [&](GroupedRecords accesspoint_rights, SharedUsersGroups owners) {
        return combine_controllers(shared(inputs.accesspoints), shared(inputs.accesspoint_authpoints),
                                   std::move(accesspoint_rights), shared(inputs.time_profiles),
                                   shared(inputs.holidays), std::move(owners),
                                   std::make_shared<const GroupedEntries>(json::object(inputs.user_codes)),
                                   std::make_shared<const GroupedEntries>(json::object(inputs.user_media)),
                                   shared(properties));
    };
    const ControllerTable prepared = combine(rights, users_groups);
    const ControllerTable as_json = combine(std::make_shared<const GroupedEntries>(rights->to_json()),
                                            std::make_shared<const UsersGroups>(users_groups->to_json()));
    ASSERT_EQ(prepared.size(), 1u);
    ASSERT_EQ(as_json.size(), 1u);
    EXPECT_EQ(ordered(prepared[0].dataset.to_json()), ordered(as_json[0].dataset.to_json()));
    EXPECT_EQ(keys(prepared[0].dataset.to_json().at("users").as_object()), (std::vector<std::string>{"8", "7"}));
    EXPECT_EQ(keys(prepared[0].dataset.to_json().at("groups").as_object()), (std::vector<std::string>{"8", "A", "7"}));

    // Written straight to text, each dataset reads exactly as its JSON serialises.
    for (const ControllerDataset& dataset :
         {prepared[0].dataset, as_json[0].dataset, ControllerDataset(json::object{{"only", json::array{1}}})}) {
        std::string text;
        dataset.append_json(text);
        EXPECT_EQ(text, json::serialize(dataset.to_json()));
    }
}

TEST(CombineControllers, RememberedComparisonsHoldOnlyForTheSamePairOfRecords) {
    const Inputs inputs;
    const ControllerTable current = inputs.combine();
    Inputs renamed;
    at(at(renamed.users_groups, "users"), "7")["label"] = "Anne";
    const ControllerTable older = renamed.combine();
    const ControllerTable equal = Inputs().combine();

    ComparisonMemo memo;
    EXPECT_FALSE(content_equal(current[0].dataset, older[0].dataset, &memo));
    EXPECT_TRUE(content_equal(current[0].dataset, equal[0].dataset, &memo));
    EXPECT_FALSE(content_equal(current[0].dataset, older[0].dataset, &memo));
}

TEST(CombineControllers, LogsEachStepAtDebugLevel) {
    std::ostringstream sink;
    log::set_sink(sink);
    log::set_level(log::Level::DEBUG);
    Inputs().combine();
    log::set_sink(std::cerr);
    log::set_level(log::Level::WARNING);
    EXPECT_EQ(sink.str(), "combine_properties\ncombine_controllers\n");
}

}  // namespace
}  // namespace quarnsync
