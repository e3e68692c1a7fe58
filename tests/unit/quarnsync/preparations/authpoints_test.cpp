/*
 * Checks the two shapes made from the same authorization point rows: one map keyed by id, and one
 * of groups by access point, each keyed by id.
 */
#include "quarnsync/preparations/authpoints.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"

#include <gtest/gtest.h>

namespace quarnsync {
namespace {

using namespace testing_fixtures;

TEST(PrepareAuthpoints, KeyedByIdAndGroupedByAccessPoint) {
    const auto authpoints = rows(R"([
        {"id":"10","accessPointId":"2","label":"a"},
        {"id":"11","accessPointId":"1","label":"b"},
        {"id":"12","accessPointId":"2","label":"c"}])");
    EXPECT_EQ(keys(prepare_authpoints(authpoints)), (std::vector<std::string>{"10", "11", "12"}));
    // Groups are listed in order of first appearance: row 10 names access point 2 before row 11
    // names 1.
    EXPECT_EQ(ordered(prepare_accesspoint_authpoints(authpoints)), ordered(R"({
        "2":{"10":{"id":"10","accessPointId":"2","label":"a"},"12":{"id":"12","accessPointId":"2","label":"c"}},
        "1":{"11":{"id":"11","accessPointId":"1","label":"b"}}})"));
}

TEST(PrepareAuthpoints, GroupingNeedsIdAndAccessPoint) {
    EXPECT_EQ(failure_text<DataError>([] { prepare_accesspoint_authpoints(rows(R"([{"id":"10"}])")); }),
              "AuthorizationPoints row '10': missing field 'accessPointId'");
    // With no id to quote, the message names only the table.
    EXPECT_EQ(failure_text<DataError>([] { prepare_accesspoint_authpoints(rows(R"([{"accessPointId":"1"}])")); }),
              "AuthorizationPoints: missing field 'id'");
}

}  // namespace
}  // namespace quarnsync
