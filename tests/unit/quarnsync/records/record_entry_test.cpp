/*
 * Checks that a RecordEntry gives the same answers whether a RowView or a member of a JSON object
 * lies behind it. The views lay a list of changes over a base row taken from one of two equal
 * tables. Both tables and the change values stay alive for the whole run, because a view holds
 * pointers to them. The tests first read one view field by field, then compare it with other views
 * and with JSON records.
 */
#include "quarnsync/records/record_entry.hpp"

#include "quarnsync/records/row_table.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Two tables with the same row: its views in either hold the same content.
const RowTable& table_of_row() {
    static const RowTable table(json::parse(R"([{"id":"r1","userId":"5","timeProfileId":"0","validTo":null}])").as_array());
    return table;
}
const RowTable& other_table_of_row() {
    // Built from the first table's JSON, so the row is equal but lies at another address; a
    // comparison of base row pointers alone would not find the two equal.
    static const RowTable table(table_of_row().to_json());
    return table;
}
const Row& row = table_of_row()[0];
const json::value one_name = "Ann";
const json::value other_name = "Bob";
const json::value point = "1";

// "userId" left out, "validTo" replaced, "userName" and "accessPointId" added.
constexpr std::string_view change_keys[] = {"userId", "userName", "validTo", "accessPointId"};

// The values stand in the order of change_keys: nullptr takes "userId" out, name goes to
// "userName", and point goes to both "validTo" and "accessPointId". The static list keeps each
// array alive after the return. When the outer vector grows it moves the inner ones, whose buffers
// stay where they are, so pointers in earlier views remain valid.
RowView view_of(const Row& base, const json::value* name) {
    static std::vector<std::vector<const json::value*>> values;
    values.push_back({nullptr, name, &point, &point});
    return RowView{"r1", &base, change_keys, values.back().data(), 4};
}

TEST(RecordEntry, AViewReadsAsItsRowWithTheChangesMade) {
    const RowView view = view_of(row, &one_name);
    const RecordEntry entry(&view);
    EXPECT_EQ(entry.key(), "r1");
    // A replaced field keeps its place in the row, and added fields follow in the order of
    // change_keys.
    EXPECT_EQ(json::serialize(entry.to_json()),
              R"({"id":"r1","timeProfileId":"0","validTo":"1","userName":"Ann","accessPointId":"1"})");
    EXPECT_EQ(entry.field("userId"), nullptr);
    EXPECT_EQ(*entry.field("validTo"), "1");
    EXPECT_EQ(*entry.field("id"), "r1");
    EXPECT_EQ(entry.json_record(), nullptr);
}

TEST(RecordEntry, ContentEqualityHoldsAcrossViewsAndJsonRecordsWhateverTheFieldOrder) {
    const json::object records = json::parse(R"({
        "equal":{"accessPointId":"1","userName":"Ann","id":"r1","timeProfileId":"0","validTo":"1"},
        "number":{"accessPointId":"1","userName":"Ann","id":"r1","timeProfileId":0,"validTo":"1"},
        "differs":{"accessPointId":"1","userName":"Ann","id":"r1","timeProfileId":"0","validTo":"2"},
        "with_user":{"id":"r1","userId":"5","timeProfileId":"0","validTo":"1","userName":"Ann","accessPointId":"1"},
        "text":"r1"})").as_object();
    const Row& other_row = other_table_of_row()[0];
    const RowView view = view_of(row, &one_name);
    const RowView copy_of_view = view_of(other_row, &one_name);
    const RowView renamed = view_of(row, &other_name);

    struct Case {
        RecordEntry other;
        bool equal;
        const char* why;
    };
    const Case cases[] = {
        {&view, true, "the same view"},
        {&copy_of_view, true, "an equal row changed the same way"},
        {&*records.find("equal"), true, "the same fields in another order"},
        {&renamed, false, "a change to another value"},
        {&*records.find("number"), false, "a number where the view has text"},
        {&*records.find("differs"), false, "a field with another value"},
        {&*records.find("with_user"), false, "a field the view leaves out"},
        {&*records.find("text"), false, "a record that is no object"},
    };
    for (const Case& c : cases) {
        // Asked both ways round, since the two sides may be of different kinds and the answer must
        // not depend on which comes first.
        EXPECT_EQ(content_equal(&view, c.other), c.equal) << c.why;
        EXPECT_EQ(content_equal(c.other, &view), c.equal) << c.why;
    }
}

}  // namespace
}  // namespace quarnsync
