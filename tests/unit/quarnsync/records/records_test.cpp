/*
 * Checks how raw JSON values become set or unset flags, identifier texts, and rows keyed by id or
 * grouped by owner. Keying and grouping both rest on identifiers, so the tests for IdText come
 * before those for key_by_id and group_by. Input that does not fit must end in a DataError, and
 * the exact message is compared because it has to lead a reader to the model, row and field at
 * fault.
 */
#include "quarnsync/records/records.hpp"

#include "../preparations/json_fixtures.hpp"
#include "quarnsync/records/data_error.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;

// Zero counts as not set in each number form, -0.0 included, and so do empty texts, lists and
// objects. What a container holds does not matter: [0] and {"a":null} are set. The text "0" is set
// as well, being a text that is not empty.
TEST(Records, SetValuesAreThoseThatAreNotEmptyOrZero) {
    struct Case {
        std::string json;
        bool set;
    };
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

TEST(Records, IdentifierTextsAreStringsAndIntegers) {
    EXPECT_EQ(IdText(json::value("17")).text(), "17");
    EXPECT_EQ(IdText(json::value(17)).text(), "17");
    EXPECT_EQ(IdText(json::value(-3)).text(), "-3");
    EXPECT_EQ(IdText(json::parse("18446744073709551615")).text(), "18446744073709551615");
    // Null is a state of its own, apart from values that are no identifiers; grouping relies on
    // such a difference when it leaves out null owners but fails on others.
    EXPECT_TRUE(IdText(json::value(nullptr)).is_null());
    // A floating-point number is refused even when its value is whole, so 1 and 1.0 do not both
    // lead to the same key.
    EXPECT_FALSE(IdText(json::value(1.0)).is_identifier());
    EXPECT_FALSE(IdText(json::value(true)).is_identifier());
    EXPECT_FALSE(IdText(json::parse("[\"1\"]")).is_identifier());
}

// Id "1" comes twice: the row with "c" takes the place of the one with "a", ahead of "2". The
// number 3 is filed under the text "3", while the row itself keeps its number.
TEST(Records, LaterDuplicateReplacesEarlierAtItsPosition) {
    const RowTable input = rows(R"([{"id":"1","v":"a"},{"id":"2","v":"b"},{"id":"1","v":"c"},{"id":3,"v":"d"}])");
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
    // Rows are counted from 1 here, so the 7 at index 1 is reported as row 2.
    EXPECT_EQ(failure_text<DataError>([] { key_by_id(rows(R"([{"id":"1"},7])"), "Things"); }),
              "Things: row 2 is not a record: 7");
}

TEST(Records, GroupingKeepsOwnersInOrderOfFirstRowAndLeavesOutNullOwners) {
    const RowTable input = rows(R"([
        {"id":"c1","userId":"u2"},{"id":"c2","userId":"u1"},{"id":"c3","userId":null},
        {"id":"c4","userId":"u2"},{"id":"c1","userId":"u2","code":"new"}])");
    const auto expected = ordered(R"({
        "u2":{"c1":{"id":"c1","userId":"u2","code":"new"},"c4":{"id":"c4","userId":"u2"}},
        "u1":{"c2":{"id":"c2","userId":"u1"}}})");
    // For "u2" the second "c1" replaces the first but stays ahead of "c4", the same rule as in
    // keying by id. "c2" goes to its own owner, and "c3" appears nowhere because its owner is
    // null.
    EXPECT_EQ(ordered(group_by(input, "userId", "Codes")), expected);
}

TEST(Records, GroupingFailsOnMissingOwnerOrId) {
    EXPECT_EQ(failure_text<DataError>([] { group_by(rows(R"([{"id":"c1"}])"), "userId", "Codes"); }),
              "Codes row 'c1': missing field 'userId'");
    // Without an id there is no row to name, so the message gives the model alone; the cases
    // around it name row 'c1'.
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

TEST(Records, DataErrorNamesModelRowAndField) {
    const DataError failure = DataError::missing_field("UsersGroups", "17", "label");
    EXPECT_STREQ(failure.what(), "UsersGroups row '17': missing field 'label'");
    EXPECT_EQ(failure.model(), "UsersGroups");
    EXPECT_EQ(failure.row_id(), "17");
    EXPECT_EQ(failure.field(), "label");
}

}  // namespace
}  // namespace quarnsync
