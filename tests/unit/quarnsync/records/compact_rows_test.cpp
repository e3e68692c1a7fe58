/*
 * Checks that CompactRows holds a JSON array of rows without losing anything, using Boost.JSON's
 * own parse as the reference. Text goes in through parse() together with a model name that appears
 * in error messages; rows come out as JSON values, as appended text or as single cells found by
 * column name. Text that isn't one complete array must raise std::invalid_argument.
 */
#include "quarnsync/records/compact_rows.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Each row reads back as Boost.JSON parses it, and writes back as it was
// written (numbers keep their text).
TEST(CompactRows, RowsReadAndWriteBackAsTheyCame) {
    // Covers integers at and just past the 64-bit limits, a repeated field name, rows that aren't
    // objects, and empty objects at several depths.
    const char* texts[] = {
        R"([])",
        R"([{"id":"1","label":"Ann","class":1},{"id":"2","class":2,"label":"Staff","extra":null}])",
        R"([{"id":7,"n":-3,"big":18446744073709551615,"huge":123456789012345678901234567890,"f":1.50,"e":1e3}])",
        R"([{"min":-9223372036854775808,"zero":-0,"max":9223372036854775807,"over":9223372036854775808}])",
        R"([{"s":"line\nbreak \"quoted\" \\ \u00e9 \ud83d\ude00 \u0001","t":true,"u":false}])",
        R"([{"list":[1,"two",[3.0],{"k":null}],"object":{"a":{"b":[]},"c":"x"},"empty":{}}])",
        R"([{"a":1,"a":2}])",
        R"(["text", 5, null, [1,2], {"id":"x"}])",
        R"([{}, {"id":"only"}])",
        R"([[{}],[{"a":[{"b":{}}]}],{"c":[[],{}]}])",
    };
    for (const char* text : texts) {
        const CompactRows rows = CompactRows::parse(text, "Test");
        const json::array expected = json::parse(text).as_array();
        ASSERT_EQ(rows.size(), expected.size()) << text;
        std::string written = "[";
        for (std::size_t index = 0; index < rows.size(); ++index) {
            EXPECT_EQ(rows.row_to_json(index), expected[index]) << text << " row " << index;
            // append_row_json adds the row alone, so the commas and brackets come from the caller.
            if (index != 0) written += ',';
            rows.append_row_json(index, written);
        }
        written += ']';
        EXPECT_EQ(json::parse(written), json::parse(text)) << written;
    }
}

TEST(CompactRows, NumbersKeepTheirTextAndFieldsAreFoundByName) {
    const CompactRows rows =
        CompactRows::parse(R"([{"id":"1","big":123456789012345678901234567890,"f":1.50},{"f":2}])", "Test");
    // The columns are id, big and f. Both rows have f, but it counts once.
    ASSERT_EQ(rows.columns().size(), 3u) << "each column name once";
    std::string first;
    rows.append_row_json(0, first);
    EXPECT_EQ(first, R"({"id":"1","big":123456789012345678901234567890,"f":1.50})");
    const CompactRows::Cell* f = rows.field(1, "f");
    ASSERT_NE(f, nullptr);
    // The kind belongs to the cell, not the column: f is 1.50 in the first row and the integer 2
    // in this one.
    EXPECT_EQ(f->kind, CompactRows::Kind::int64);
    EXPECT_EQ(f->integer(), 2u);
    EXPECT_EQ(sizeof(CompactRows::Cell), 16u);
    // A column known from another row still gives a null pointer when this row lacks the field.
    EXPECT_EQ(rows.field(1, "id"), nullptr);
}

TEST(CompactRows, TextThatIsNoArrayOfRowsFailsNamingTheModel) {
    for (const char* text : {"", "{}", "5", "[1,", "[] []", R"({"id":"1"})"}) {
        try {
            CompactRows::parse(text, "Rights");
            // Reached only if parse() returned without throwing.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& failure) {
            EXPECT_EQ(std::string(failure.what()).rfind("Rights rows are no JSON array of rows", 0), 0u)
                << failure.what();
        }
    }
}

}  // namespace
}  // namespace quarnsync
