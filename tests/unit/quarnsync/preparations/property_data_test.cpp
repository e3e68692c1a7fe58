#include "quarnsync/preparations/property_data.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/preparations/users_groups.hpp"

#include <gtest/gtest.h>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;

TEST(PreparePropertyData, GroupedByTheObjectTheValuesBelongTo) {
    const auto data = rows(R"([
        {"id":"v1","baseId":"ap1","propertyId":"3","value":"10.0.0.1"},
        {"id":"v2","baseId":"ap2","propertyId":"3","value":"10.0.0.2"},
        {"id":"v3","baseId":"ap1","propertyId":"6","value":"secret"}])");
    EXPECT_EQ(ordered(prepare_property_data(data, "AccessPointPropertyData")), ordered(R"({
        "ap1":{"v1":{"id":"v1","baseId":"ap1","propertyId":"3","value":"10.0.0.1"},
               "v3":{"id":"v3","baseId":"ap1","propertyId":"6","value":"secret"}},
        "ap2":{"v2":{"id":"v2","baseId":"ap2","propertyId":"3","value":"10.0.0.2"}}})"));
    EXPECT_EQ(failure_text<DataError>(
                  [] { prepare_property_data(rows(R"([{"id":"v1","value":1}])"), "AuthPointPropertyData"); }),
              "AuthPointPropertyData row 'v1': missing field 'baseId'");
}

TEST(PreparePropertyData, UserValuesAndGroupValuesAreSplitByOwner) {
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
    EXPECT_EQ(keys(split.at("group_properties").as_object()), (std::vector<std::string>{"G", "0"}));
    EXPECT_EQ(split.at("user_properties").at("5"), data.at("5"));
}

}  // namespace
}  // namespace quarnsync
