/*
 * Checks two helpers that turn a dataset into printable text: one returns a copy with secrets
 * replaced by eight asterisks, the other renders JSON with sorted members and indentation. The
 * masking tests parse a small dataset, mask it and compare members of the result; two of them also
 * look at the input again to prove that it was not changed. What counts as secret is decided from
 * the dataset itself: a code by its place under "codes", a property value through the definition
 * that its "propertyId" names.
 */
#include "quarnsync/delivery/debug_dump.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Definition "p" is password-typed, "t" a text; values of both in each of the
// four property-data members, and two codes.
json::object dataset() {
    // Two entries test the limits of masking: "a2" names a definition "x" that "properties" lacks,
    // and the user has members called "code" and "value" outside the places where these are
    // masked.
    return json::parse(R"({
        "codes": {"1": {"id": "1", "code": "1234"}, "2": {"id": "2", "code": "5678", "description": "PIN"}},
        "properties": {"p": {"id": "p", "propertyType": 9}, "t": {"id": "t", "propertyType": 1}},
        "userproperties": {"u1": {"propertyId": "p", "value": "s1"}, "u2": {"propertyId": "t", "value": "v1"}},
        "groupproperties": {"g1": {"propertyId": "p", "value": "s2"}},
        "accesspointproperties": {"a1": {"propertyId": "p", "value": "s3"}, "a2": {"propertyId": "x", "value": "v2"}},
        "authpointproperties": {"b1": {"propertyId": "p", "value": "s4"}},
        "users": {"1": {"id": "1", "code": "not a code record", "value": "not property data"}}
    })").as_object();
}

TEST(MaskedDataset, MasksCodesAndPasswordTypedValuesOnlyAndLeavesTheDatasetAlone) {
    const json::object original = dataset();
    const json::object masked = masked_dataset(original);

    // The mask has a fixed length: "1234" and "s1" both become eight asterisks, so the output does
    // not tell how long the value was.
    const json::value stars = "********";
    EXPECT_EQ(masked.at("codes").at("1").at("code"), stars);
    EXPECT_EQ(masked.at("codes").at("2").at("code"), stars);
    EXPECT_EQ(masked.at("codes").at("2").at("description"), "PIN");
    EXPECT_EQ(masked.at("userproperties").at("u1").at("value"), stars);
    EXPECT_EQ(masked.at("groupproperties").at("g1").at("value"), stars);
    EXPECT_EQ(masked.at("accesspointproperties").at("a1").at("value"), stars);
    EXPECT_EQ(masked.at("authpointproperties").at("b1").at("value"), stars);
    EXPECT_EQ(masked.at("userproperties").at("u2").at("value"), "v1");
    EXPECT_EQ(masked.at("accesspointproperties").at("a2").at("value"), "v2") << "unknown definition";
    // The whole object is compared, so masking by member name alone, without regard to the parent,
    // would fail here.
    EXPECT_EQ(masked.at("users"), original.at("users"));
    // A fresh parse is the reference, so a change made to the input through shared storage would
    // show up.
    EXPECT_EQ(original, dataset());
}

TEST(MaskedDataset, DatasetWithoutPropertiesStillMasksCodes) {
    // Without "properties" the lookup of "p" finds nothing and the value stays readable, while the
    // code is masked because it needs no definition.
    const json::object masked =
        masked_dataset(json::parse(R"({"codes": {"1": {"code": "1234"}}, "userproperties": {"u": {"propertyId": "p",
                                   "value": "plain"}}})").as_object());
    EXPECT_EQ(masked.at("codes").at("1").at("code"), "********");
    EXPECT_EQ(masked.at("userproperties").at("u").at("value"), "plain");
}

TEST(MaskedDataset, MasksTheControllerPasswordWhateverTheTypeOfItsDefinition) {
    // Both definitions have type 1, which left "v1" readable in the first test, so the path must
    // make the difference. The paths differ in their last part alone: "Password" is masked in both
    // property maps, "Host" is not.
    const json::object original = json::parse(R"({
        "properties": {
            "5": {"id": "5", "path": ["Properties", "Controller", "Password"], "propertyType": 1},
            "6": {"id": "6", "path": ["Properties", "Controller", "Host"], "propertyType": 1}
        },
        "accesspointproperties": {"a1": {"propertyId": "5", "baseId": "1", "value": "ap-secret"},
                                  "a2": {"propertyId": "6", "baseId": "1", "value": "127.0.0.1:8443"}},
        "authpointproperties": {"b1": {"propertyId": "5", "baseId": "2", "value": "ap-secret-too"}}
    })").as_object();
    const json::object masked = masked_dataset(original);

    EXPECT_EQ(masked.at("accesspointproperties").at("a1").at("value"), "********");
    EXPECT_EQ(masked.at("authpointproperties").at("b1").at("value"), "********");
    EXPECT_EQ(masked.at("accesspointproperties").at("a2").at("value"), "127.0.0.1:8443");
    EXPECT_EQ(original.at("accesspointproperties").at("a1").at("value"), "ap-secret");
}

TEST(PrettySortedJson, SortsMembersAndIndentsFourSpaces) {
    // Members are sorted at both depths, while the list keeps its order. Empty containers stay on
    // one line, and no line break follows the last brace.
    EXPECT_EQ(pretty_sorted_json(json::parse(R"({"b": [1, {"d": null, "c": "x"}], "a": {}, "e": []})")),
              "{\n"
              "    \"a\": {},\n"
              "    \"b\": [\n"
              "        1,\n"
              "        {\n"
              "            \"c\": \"x\",\n"
              "            \"d\": null\n"
              "        }\n"
              "    ],\n"
              "    \"e\": []\n"
              "}");
}

}  // namespace
}  // namespace quarnsync
