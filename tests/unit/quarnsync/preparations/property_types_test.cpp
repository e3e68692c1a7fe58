/*
 * Checks how property rows become the typed properties below Properties/Controller, each with its
 * path of labels and its default value. Parents are followed through parentId up to "0", and the
 * value is looked up through valueSpecId. The tree is checked as a whole, so a broken parent or a
 * missing field fails even in rows that would not be kept.
 */
#include "quarnsync/preparations/property_types.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;
using testing::HasSubstr;

// Builds a full property row. A type of 0 makes a plain folder, which is not kept itself. Without
// a spec the field is present but null, which is accepted, whereas a missing field fails. The
// member order matters to the test that compares serialised text.
json::object property(std::string_view id, std::string_view label, std::string_view parent, int type,
                      json::value spec = nullptr) {
    return json::object{{"id", id},           {"label", label},       {"classes", 4},          {"changeable", 5},
                        {"hidden", false},    {"propertyType", type}, {"parentId", parent},   {"valueSpecId", spec}};
}

TEST(PreparePropertyTypes, KeepsTypedPropertiesBelowPropertiesController) {
    const json::array types = {
        property("1", "Properties", "0", 0),  property("2", "Controller", "1", 0),
        property("3", "Host", "2", 1, "s1"),  property("4", "Other", "1", 0),
        property("5", "Elsewhere", "4", 1),   property("6", "Password", "2", 9, "s2"),
        property("7", "Folder", "2", 0),      property("8", "Deep", "7", 2, "s3"),
    };
    const auto specs = rows(R"([{"id":"s1","value":"default host"},{"id":"s2","value":""}])");
    const auto before = types;
    const RecordMap prepared = prepare_property_types(rows(types), specs);
    // Row 5 is typed but lies below "Other", and row 7 is below the controller but untyped, so
    // both are left out. Row 7 still appears as "Folder" in the path of row 8.
    EXPECT_EQ(keys(prepared), (std::vector<std::string>{"3", "6", "8"}));
    EXPECT_EQ(ordered(prepared.at("3")), ordered(R"({"id":"3","label":"Host","classes":4,"changeable":5,
        "hidden":false,"propertyType":1,"parentId":"2","valueSpecId":"s1",
        "path":["Properties","Controller","Host"],"valueSpec":"default host"})"));
    EXPECT_TRUE(prepared.at("6").at("valueSpec").is_null());
    // No spec row has the id "s3"; that gives null rather than a failure.
    EXPECT_TRUE(prepared.at("8").at("valueSpec").is_null());
    EXPECT_EQ(ordered(prepared.at("8").at("path")), ordered(R"(["Properties","Controller","Folder","Deep"])"));
    EXPECT_EQ(types, before);
}

TEST(PreparePropertyTypes, ControllerFolderItselfPassesWhenTyped) {
    // The child stands before its parent, so parents must be found whatever the row order.
    const json::array types = {property("2", "Controller", "1", 3), property("1", "Properties", "0", 0)};
    EXPECT_EQ(keys(prepare_property_types(rows(types), rows("[]"))), (std::vector<std::string>{"2"}));
}

TEST(PreparePropertyTypes, BrokenTreeFailsAnywhere) {
    struct Case {
        json::array types;
        std::string text;
    };
    json::object without_label = property("2", "x", "1", 1);
    without_label.erase("label");
    json::object without_spec = property("2", "x", "1", 1);
    without_spec.erase("valueSpecId");
    // None of these rows lies below a controller folder. In the second case the walk from 2
    // reaches 3, whose parent is 2 again, so row 3 is reported as closing the cycle at 2.
    const std::vector<Case> cases = {
        {{property("1", "Properties", "0", 0), property("2", "Orphan", "9", 1)},
         "Properties row '2': field 'parentId' names \"9\", which is not a property"},
        {{property("1", "Properties", "0", 0), property("2", "A", "3", 1), property("3", "B", "2", 1)},
         "Properties row '3': field 'parentId' closes a cycle of parents at '2'"},
        {{property("1", "Self", "1", 0)}, "Properties row '1': field 'parentId' closes a cycle of parents at '1'"},
        {{property("1", "Properties", "0", 0), without_label}, "Properties row '2': missing field 'label'"},
        {{property("1", "Properties", "0", 0), without_spec}, "Properties row '2': missing field 'valueSpecId'"},
    };
    for (const auto& [types, text] : cases) {
        EXPECT_EQ(failure_text<DataError>([&] { prepare_property_types(rows(types), rows("[]")); }), text);
    }
}

TEST(PreparePropertyTypes, LongParentCycleIsFoundWithoutRecursion) {
    constexpr int length = 100'000;
    json::array types;
    for (int index = 0; index < length; ++index) {
        // Each row's parent is the next one, and the remainder leads the last, p99999, back to p0.
        // A search calling itself once per parent would go 100,000 calls deep.
        types.push_back(property(fmt::format("p{}", index), "x", fmt::format("p{}", (index + 1) % length), 1));
    }
    // Only part of the text is compared, which leaves open the row at which the cycle is reported.
    EXPECT_THAT(failure_text<DataError>([&] { prepare_property_types(rows(types), rows("[]")); }),
                HasSubstr("closes a cycle of parents"));
}

}  // namespace
}  // namespace quarnsync
