/*
 * Checks the lookups that lead from a property definition to the value stored for an object.
 * get_quarn_property_id finds a definition's id by a label, and the two value getters look for the
 * record that joins such an id with an access point or an authorization point.
 * get_property_by_absolute_path picks a definition by its full path instead. The tests share one
 * constant dataset, and a search without a match gives null or an empty object.
 */
#include "quarnsync/delivery/controller_properties.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using quarnsync::get_accesspoint_property;
using quarnsync::get_authpoint_property;
using quarnsync::get_property_by_absolute_path;
using quarnsync::get_quarn_property_id;

json::object parse_object(std::string_view text) { return json::parse(text).as_object(); }

// The order of entries is part of this data, since the searches take the first match: definition
// 35 stands before 31, and access point record 1 before record 2. The gaps are deliberate too:
// definition 33 has no id, 34 has no path and access point record 3 has no value.
const json::object controller = parse_object(R"({
    "properties": {
        "30": {"id": "30", "path": ["Properties", "Controller"]},
        "35": {"id": "35", "path": ["Other", "Controller", "ID", "X"]},
        "31": {"id": "31", "path": ["Properties", "Controller", "ID"]},
        "32": {"id": "32", "path": ["Properties", "Controller", "Password"]},
        "33": {"path": ["Properties", "Controller", "AOID"]},
        "34": {"id": "34"}
    },
    "accesspointproperties": {
        "1": {"id": "1", "propertyId": "32", "baseId": "7", "value": "first"},
        "2": {"id": "2", "propertyId": "32", "baseId": "7", "value": "second"},
        "3": {"id": "3", "propertyId": "31", "baseId": "7"},
        "4": {"id": "4", "propertyId": "32", "baseId": "8", "value": "other access point"}
    },
    "authpointproperties": {
        "1": {"id": "1", "propertyId": "33", "baseId": "7", "value": "ao-1"}
    }
})");

// Definition 35 has the path Other, Controller, ID, X. Neither its different first label nor its
// extra fourth one keeps it from matching "ID".
TEST(QuarnPropertyId, MatchesSecondAndThirdLabelOnly) {
    // The deeper definition comes first in the map, so it wins for "ID".
    EXPECT_EQ(get_quarn_property_id(controller, "ID"), json::value("35"));
    EXPECT_EQ(get_quarn_property_id(controller, "Password"), json::value("32"));
    EXPECT_EQ(get_quarn_property_id(controller, "password"), json::value());
    EXPECT_EQ(get_quarn_property_id(controller, "AOID"), json::value()) << "a match without id";
    // Controller occurs as the second label only, while the name asked for is compared with the
    // third.
    EXPECT_EQ(get_quarn_property_id(controller, "Controller"), json::value());
    EXPECT_EQ(get_quarn_property_id(json::object{}, "ID"), json::value());
}

TEST(PropertyValue, FirstRecordOfDefinitionAndObject) {
    // Records 1 and 2 both join definition 32 with access point 7, so "second" is never returned.
    EXPECT_EQ(get_accesspoint_property(controller, "7", "32"), json::value("first"));
    EXPECT_EQ(get_accesspoint_property(controller, "8", "32"), json::value("other access point"));
    EXPECT_EQ(get_accesspoint_property(controller, "7", "31"), json::value()) << "record without value";
    EXPECT_EQ(get_accesspoint_property(controller, "9", "32"), json::value());
    // A null id is what get_quarn_property_id gives when it finds nothing; passing it on yields
    // null again, so the two calls can be chained without a check between them.
    EXPECT_EQ(get_accesspoint_property(controller, "7", nullptr), json::value());
    EXPECT_EQ(get_authpoint_property(controller, "7", "33"), json::value("ao-1"));
    // Definition 32 has values for base 7, but only among the access point records, which this
    // getter does not consult.
    EXPECT_EQ(get_authpoint_property(controller, "7", "32"), json::value());
    EXPECT_EQ(get_authpoint_property(json::object{}, "7", "33"), json::value());
}

struct PathCase {
    std::string path;
    std::string found_id;  // empty: nothing found
};

class AbsolutePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(AbsolutePath, FindsTheDefinitionWithExactlyTheseLabels) {
    const json::object found = get_property_by_absolute_path(controller.at("properties").as_object(),
                                                             GetParam().path);
    if (GetParam().found_id.empty()) {
        EXPECT_TRUE(found.empty()) << json::serialize(found);
    } else {
        // Asserted, because at("id") throws on an empty object.
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.at("id"), json::value(GetParam().found_id));
    }
}

// Empty pieces between slashes are dropped, so leading, trailing and doubled slashes make no
// difference. Labels are compared with case and their number must agree:
// /Properties/Controller/ID/X finds nothing, as definition 31 ends after three labels. `/` leaves
// no labels and so meets definition 34, which has no path.
INSTANTIATE_TEST_SUITE_P(Paths, AbsolutePath,
                         ::testing::Values(PathCase{"/Properties/Controller", "30"},
                                           PathCase{"Properties/Controller", "30"},
                                           PathCase{"/Properties/Controller/", "30"},
                                           PathCase{"//Properties//Controller", "30"},
                                           PathCase{"/Properties/Controller/ID", "31"},
                                           PathCase{"/properties/controller", ""},
                                           PathCase{"/Properties", ""},
                                           PathCase{"/Properties/Controller/ID/X", ""},
                                           PathCase{"/Other/Controller/ID/X", "35"},
                                           PathCase{"/", "34"}));

TEST(AbsolutePath, TakesALabelList) {
    const json::object& properties = controller.at("properties").as_object();
    // The list holds the labels that a path text would separate with slashes.
    EXPECT_EQ(get_property_by_absolute_path(properties, std::vector<std::string>{"Properties", "Controller", "Password"})
                  .at("id"),
              json::value("32"));
    EXPECT_TRUE(get_property_by_absolute_path(json::object{}, "/Properties/Controller").empty());
}

}  // namespace
