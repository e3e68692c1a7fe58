/*
 * Checks the path of property values from flat rows to the combined properties. The rows are first
 * grouped by the object they belong to, then the groups of the user data are split between users
 * and groups, and finally the split is combined with the access point values. The last test
 * follows single values by address through these steps, which depends on every step working in one
 * JSON storage.
 */
#include "quarnsync/preparations/property_data.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/preparations/users_groups.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;

TEST(PreparePropertyData, GroupedByTheObjectTheValuesBelongTo) {
    const auto data = rows(R"([
        {"id":"v1","baseId":"ap1","propertyId":"3","value":"10.0.0.1"},
        {"id":"v2","baseId":"ap2","propertyId":"3","value":"10.0.0.2"},
        {"id":"v3","baseId":"ap1","propertyId":"6","value":"secret"}])");
    // The outer key is baseId and the inner key the row's own id. Objects stand in the order they
    // first appear, so v3 joins v1 under "ap1" ahead of "ap2". The second argument only shows in
    // failure texts, as below.
    EXPECT_EQ(ordered(prepare_property_data(data, "AccessPointPropertyData")), ordered(R"({
        "ap1":{"v1":{"id":"v1","baseId":"ap1","propertyId":"3","value":"10.0.0.1"},
               "v3":{"id":"v3","baseId":"ap1","propertyId":"6","value":"secret"}},
        "ap2":{"v2":{"id":"v2","baseId":"ap2","propertyId":"3","value":"10.0.0.2"}}})"));
    EXPECT_EQ(failure_text<DataError>(
                  [] { prepare_property_data(rows(R"([{"id":"v1","value":1}])"), "AuthPointPropertyData"); }),
              "AuthPointPropertyData row 'v1': missing field 'baseId'");
}

TEST(PreparePropertyData, UserValuesAndGroupValuesAreSplitByOwner) {
    // The users and groups are views of these rows and hold_rows is not called here, so the table
    // must outlive them.
    const RowTable people = rows(R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"}])");
    const RowTable no_relations = rows("[]");
    const UsersGroups users_groups = prepare_users_groups(people, no_relations);
    const GroupedRecordMap data = prepare_property_data(rows(R"([
        {"id":"v1","baseId":"G","propertyId":"3","value":1},
        {"id":"v2","baseId":"5","propertyId":"3","value":2},
        {"id":"v3","baseId":"0","propertyId":"3","value":3}])"),
                                                        "UserPropertyData");
    const json::object split = prepare_user_group_properties(data, users_groups);
    EXPECT_EQ(keys(split), (std::vector<std::string>{"user_properties", "group_properties"}));
    EXPECT_EQ(keys(split.at("user_properties").as_object()), (std::vector<std::string>{"5"}));
    // Owner "0" is neither a user nor a group in the people rows, yet its values are kept:
    // whatever is not a known user's lands among the group properties, in the order of the data.
    EXPECT_EQ(keys(split.at("group_properties").as_object()), (std::vector<std::string>{"G", "0"}));
    EXPECT_EQ(split.at("user_properties").at("5"), data.at("5"));
}

// The grouping, the split and the combined properties are one copy of the
// values: each step takes over the records of the one before.
TEST(PreparePropertyData, GroupingsPassedOnAreTakenOverNotCopied) {
    const RowTable people = rows(R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"}])");
    const RowTable no_relations = rows("[]");
    const UsersGroups users_groups = prepare_users_groups(people, no_relations);
    // Boost.JSON hands over the contents of a moved object only when both sides use equal storage;
    // otherwise a move copies. Both groupings are therefore built in this one storage, or the
    // addresses compared below would differ.
    const json::storage_ptr storage = new_map_storage();
    GroupedRecordMap user_data = prepare_property_data(rows(R"([
        {"id":"v1","baseId":"G","propertyId":"3","value":1},
        {"id":"v2","baseId":"5","propertyId":"3","value":2}])"),
                                                       "UserPropertyData", storage);
    GroupedRecordMap accesspoint_data = prepare_property_data(
        rows(R"([{"id":"v4","baseId":"ap1","propertyId":"3","value":"10.0.0.1"}])"), "AccessPointPropertyData",
        storage);
    // The addresses are taken before the moves, since the groupings must not be read once they are
    // handed on.
    const json::value* user_value = &user_data.at("5").at("v2");
    const json::value* group_value = &user_data.at("G").at("v1");
    const json::value* accesspoint_value = &accesspoint_data.at("ap1").at("v4");

    // Moving the data in lets the split take over its records; the test above passes an lvalue
    // instead and can still read its data afterwards.
    json::object split = prepare_user_group_properties(std::move(user_data), users_groups);
    EXPECT_EQ(&split.at("user_properties").at("5").at("v2"), user_value);
    EXPECT_EQ(&split.at("group_properties").at("G").at("v1"), group_value);

    const json::object properties = combine_properties(json::object(), std::move(split),
                                                       std::move(accesspoint_data), json::object(storage));
    // The first argument uses the default storage, but the result has to be in the shared one.
    EXPECT_EQ(*properties.storage(), *storage);
    EXPECT_EQ(&properties.at("user_properties").at("5").at("v2"), user_value);
    EXPECT_EQ(&properties.at("group_properties").at("G").at("v1"), group_value);
    EXPECT_EQ(&properties.at("accesspoint_properties").at("ap1").at("v4"), accesspoint_value);
    EXPECT_EQ(properties.at("accesspoint_properties").at("ap1").at("v4").at("value"), "10.0.0.1");
}

}  // namespace
}  // namespace quarnsync
