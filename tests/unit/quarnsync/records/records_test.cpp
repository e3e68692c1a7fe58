/*
 * Checks how table rows turn into records looked up by identifier, and how a changed row reads
 * without copying it. The first tests feed parsed JSON to the value, identifier, keying, grouping
 * and shape checks, comparing either the resulting maps or the exact failure text. The later ones
 * lay a list of changes over one shared row through view_of, wrap the view in a RecordEntry and
 * compare it with JSON records. Those views hold pointers only, so the row, the change keys and
 * the values all have static lifetime.
 */
#include "quarnsync/records/records.hpp"

#include "../preparations/json_fixtures.hpp"
#include "quarnsync/data_error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;

TEST(Records, SetValuesAreThoseThatAreNotEmptyOrZero) {
    struct Case {
        std::string json;
        bool set;
    };
    // Only the outermost value counts: "0" is a text that is not empty, and [0] and {"a":null}
    // have an element, so all three are set. The last case exceeds the signed 64-bit range and
    // parses as an unsigned integer, which must count as set too.
    const std::vector<Case> cases = {
        {"null", false}, {"false", false}, {"0", false},   {"0.0", false},  {"-0.0", false},
        {"\"\"", false}, {"[]", false},    {"{}", false},  {"true", true},  {"1", true},
        {"-1", true},    {"0.5", true},    {"\"0\"", true}, {"[0]", true},  {"{\"a\":null}", true},
        {"18446744073709551615", true},
    };
    for (const auto& [text, set] : cases) {
        EXPECT_EQ(is_set(json::parse(text)), set) << text;
    }
}

// Text "17" and integer 17 give the same identifier text, so either spelling leads to the same
// key. A double is refused even when it is whole, as 1.0 is.
TEST(Records, IdentifierTextsAreStringsAndIntegers) {
    EXPECT_EQ(IdText(json::value("17")).text(), "17");
    EXPECT_EQ(IdText(json::value(17)).text(), "17");
    EXPECT_EQ(IdText(json::value(-3)).text(), "-3");
    EXPECT_EQ(IdText(json::parse("18446744073709551615")).text(), "18446744073709551615");
    EXPECT_TRUE(IdText(json::value(nullptr)).is_null());
    EXPECT_FALSE(IdText(json::value(1.0)).is_identifier());
    EXPECT_FALSE(IdText(json::value(true)).is_identifier());
    EXPECT_FALSE(IdText(json::parse("[\"1\"]")).is_identifier());
}

// The third row takes over key "1" with "c" but stays ahead of "2", where the first row stood. The
// numeric id 3 is keyed as "3" while its record keeps the number.
TEST(Records, LaterDuplicateReplacesEarlierAtItsPosition) {
    const RowTable input = rows(R"([{"id":"1","v":"a"},{"id":"2","v":"b"},{"id":"1","v":"c"},{"id":3,"v":"d"}])");
    // Taken before keying, to show at the end that replacing a duplicate leaves the input table as
    // it was.
    const json::array before = input.to_json();
    const RecordMap records = key_by_id(input, "Things");
    EXPECT_EQ(ordered(records), ordered(R"({"1":{"id":"1","v":"c"},"2":{"id":"2","v":"b"},"3":{"id":3,"v":"d"}})"));
    EXPECT_EQ(input.to_json(), before);
}

TEST(Records, KeyingFailsOnRowsWithoutUsableId) {
    EXPECT_EQ(failure_text<DataError>([] { key_by_id(rows(R"([{"id":"1"},{"v":2}])"), "Things"); }),
              "Things: missing field 'id'");
    EXPECT_EQ(failure_text<DataError>([] { key_by_id(rows(R"([{"id":null}])"), "Things"); }),
              "Things: field 'id' is not an identifier: null");
    // Rows are counted from 1 in the message, so the 7 at index 1 is row 2.
    EXPECT_EQ(failure_text<DataError>([] { key_by_id(rows(R"([{"id":"1"},7])"), "Things"); }),
              "Things: row 2 is not a record: 7");
}

TEST(Records, GroupingKeepsOwnersInOrderOfFirstRowAndLeavesOutNullOwners) {
    const RowTable input = rows(R"([
        {"id":"c1","userId":"u2"},{"id":"c2","userId":"u1"},{"id":"c3","userId":null},
        {"id":"c4","userId":"u2"},{"id":"c1","userId":"u2","code":"new"}])");
    // u2 comes first because c1 is the first row, and the last row replaces c1 within u2, ahead of
    // c4. The null owner of c3 drops that row without a failure.
    const auto expected = ordered(R"({
        "u2":{"c1":{"id":"c1","userId":"u2","code":"new"},"c4":{"id":"c4","userId":"u2"}},
        "u1":{"c2":{"id":"c2","userId":"u1"}}})");
    EXPECT_EQ(ordered(group_by(input, "userId", "Codes")), expected);
}

TEST(Records, GroupingFailsOnMissingOwnerOrId) {
    // Owner failures name the row by its id; a row lacking the id itself can only be reported by
    // table name. Unlike null, an owner of {} is a failure.
    EXPECT_EQ(failure_text<DataError>([] { group_by(rows(R"([{"id":"c1"}])"), "userId", "Codes"); }),
              "Codes row 'c1': missing field 'userId'");
    EXPECT_EQ(failure_text<DataError>([] { group_by(rows(R"([{"userId":"u1"}])"), "userId", "Codes"); }),
              "Codes: missing field 'id'");
    EXPECT_EQ(failure_text<DataError>([] { group_by(rows(R"([{"id":"c1","userId":{}}])"), "userId", "Codes"); }),
              "Codes row 'c1': field 'userId' is not an identifier: {}");
}

TEST(Records, ResultsMustBeListsOfRecordsAndMappingsObjects) {
    EXPECT_NO_THROW(as_rows(json::parse(R"([{"id":"1"}])"), "Codes"));
    EXPECT_THROW(as_rows(json::parse(R"({"id":"1"})"), "Codes"), DataError);
    EXPECT_THROW(as_rows(json::parse(R"([{"id":"1"},null])"), "Codes"), DataError);
    EXPECT_THROW(as_rows(json::value(nullptr), "Codes"), DataError);
    EXPECT_NO_THROW(as_mapping(json::parse(R"({"1":"Controller"})"), "AccessPointFunction"));
    EXPECT_THROW(as_mapping(json::parse(R"(["Controller"])"), "AccessPointFunction"), DataError);
}

// Two tables with the same row: its views in either hold the same content.
const RowTable& table_of_row() {
    static const RowTable table(json::parse(R"([{"id":"r1","userId":"5","timeProfileId":"0","validTo":null}])").as_array());
    return table;
}
const RowTable& other_table_of_row() {
    // Built from the JSON of the first table, so equal content here sits in separate objects and
    // equality cannot rest on shared addresses.
    static const RowTable table(table_of_row().to_json());
    return table;
}
const Row& row = table_of_row()[0];
// Views point at these values instead of holding them, so they must outlive every view.
const json::value one_name = "Ann";
const json::value other_name = "Bob";
const json::value point = "1";

// "userId" left out, "validTo" replaced, "userName" and "accessPointId" added.
constexpr std::string_view change_keys[] = {"userId", "userName", "validTo", "accessPointId"};

// Pairs the values with change_keys by position: nullptr leaves out userId, name becomes userName,
// and point serves both validTo and accessPointId.
RowView view_of(const Row& base, const json::value* name) {
    // Keeps each pointer list alive after the return, since the view takes only its data pointer.
    // Growth of the outer vector moves the inner ones, which leaves their buffers in place.
    static std::vector<std::vector<const json::value*>> values;
    values.push_back({nullptr, name, &point, &point});
    // The 4 must match the length of both change_keys and the value list.
    return RowView{"r1", &base, change_keys, values.back().data(), 4};
}

TEST(RecordEntry, AViewReadsAsItsRowWithTheChangesMade) {
    const RowView view = view_of(row, &one_name);
    const RecordEntry entry(&view);
    EXPECT_EQ(entry.key(), "r1");
    // validTo changes where it stands in the row, while the added fields follow at the end in the
    // order of change_keys.
    EXPECT_EQ(json::serialize(entry.to_json()),
              R"({"id":"r1","timeProfileId":"0","validTo":"1","userName":"Ann","accessPointId":"1"})");
    // A field left out gives a null pointer, not a JSON null.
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
    // Each JSON record is passed as a key and value pair of the object. The key "equal" differs
    // from the view's "r1" and the two still compare equal, so keys take no part in content
    // equality.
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
    // Both argument orders are checked, as the view and the JSON record may stand on either side.
    for (const Case& c : cases) {
        EXPECT_EQ(content_equal(&view, c.other), c.equal) << c.why;
        EXPECT_EQ(content_equal(c.other, &view), c.equal) << c.why;
    }
}

}  // namespace
}  // namespace quarnsync
