#include "quarnsync/records/json_values.hpp"

#include "quarnsync/data_error.hpp"
#include "quarnsync/delivery/content_digest.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;

// The rows of a getModel answer whose result is `rows`, read in pieces of `piece` bytes.
Rows read_rows(const std::string& rows, std::size_t piece) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"result":)" + rows + "}";
    ModelReader reader({});
    for (std::size_t at = 0; at < body.size(); at += piece) reader.write(std::string_view(body).substr(at, piece));
    boost::system::error_code ec;
    reader.finish(ec);
    EXPECT_FALSE(ec) << body;
    return reader.rows();
}

// The value of field "v" of the one row of [{"v":NUMBER}].
json::value number_field(std::string_view number) {
    const Rows rows = read_rows(R"([{"v":)" + std::string(number) + "}]", 4096);
    return *(*rows)[0].if_contains("v");
}

constexpr std::string_view numbers[] = {
    "0e400", "1e400", "-1e400", "1e-400", "123456789012345678901234567890", "-123456789012345678901234567890",
    "18446744073709551616", "-9223372036854775809", "1.5", "1.0", "2.50", "1E2", "1e+2", "-0", "-0.0", "0.0",
    "1e-310", "4.9e-324", "1.7976931348623157e308", "3", "-3", "18446744073709551615", "-9223372036854775808",
};

// Every number of a row is written as the server wrote it, as a field, in a
// list and in an object below a field, and as a row of its own; whatever
// pieces the answer comes in.
TEST(NumberText, RowsWriteEveryNumberAsTheServerWroteIt) {
    for (const std::string_view number : numbers) {
        const std::string n(number);
        const std::string record = R"({"id":"1","v":)" + n + R"(,"list":[)" + n + R"(,{"k":)" + n + "}]}";
        const std::string rows = "[" + record + "," + n + "]";
        for (const std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(4096)}) {
            const Rows read = read_rows(rows, piece);
            ASSERT_EQ(read->size(), 2U) << rows;
            EXPECT_EQ(json_text((*read)[0].to_json()), record) << "in pieces of " << piece;
            EXPECT_EQ(json_text((*read)[1].to_json()), n) << "in pieces of " << piece;
            // Copies of the record, as the prepared maps hold them, write the same.
            const json::value copy = (*read)[0].to_json();
            EXPECT_EQ(json_text(json::value(copy)), record);
        }
    }
}

// Numbers as written compare by value: 1 and 1.0 alike, as a parsed
// document has them; beyond the range of a double by their exact value.
// Equal numbers have equal digests and unequal ones do not.
TEST(NumberText, WrittenNumbersCompareByValue) {
    struct Pair {
        std::string_view left;
        std::string_view right;
        bool equal;
    };
    const Pair pairs[] = {
        {"1", "1.0", true},
        {"1", "1e0", true},
        {"1.5", "1.50", true},
        {"100", "1E2", true},
        {"0", "0e400", true},
        {"0", "-0", true},
        {"0", "-0.0", true},
        {"1e400", "1e400", true},
        {"1e400", "10e399", true},
        {"1e400", "1.0e400", true},
        {"1e400", "2e400", false},
        {"1e400", "-1e400", false},
        {"1e400", "1.7976931348623157e308", false},
        {"1e-400", "0", false},
        {"1e-400", "1e-400", true},
        {"1e-400", "0.1e-399", true},
        {"1e-400", "2e-400", false},
        {"123456789012345678901234567890", "1.2345678901234568E29", true},
        // A float reads as a double, as a parsed document has it: 2^64, not 2^64 - 1.
        {"18446744073709551615", "18446744073709551615.0", false},
        {"18446744073709551616", "18446744073709551615.0", true},
        {"3", "4", false},
        {"1.5", "\"1.5\"", false},
    };
    for (const Pair& pair : pairs) {
        const json::value left = number_field(pair.left);
        const json::value right = number_field(pair.right);
        EXPECT_EQ(json_content_equal(left, right), pair.equal) << pair.left << " and " << pair.right;
        EXPECT_EQ(json_content_equal(right, left), pair.equal) << pair.right << " and " << pair.left;
        EXPECT_EQ(ContentDigest::of(left) == ContentDigest::of(right), pair.equal)
            << pair.left << " and " << pair.right;
    }
    // A number as written against the same number in a document built otherwise.
    EXPECT_TRUE(json_content_equal(number_field("1.0"), json::value(1)));
    EXPECT_TRUE(json_content_equal(number_field("1.5"), json::value(1.5)));
    EXPECT_EQ(ContentDigest::of(number_field("1.5")), ContentDigest::of(json::value(1.5)));
    EXPECT_EQ(ContentDigest::of(number_field("2.0")), ContentDigest::of(json::value(2)));
}

// A number is set unless it is zero, whatever its spelling; a number beyond
// the range of a double is not zero.
TEST(NumberText, WrittenNumbersAreSetUnlessZero) {
    for (const std::string_view zero : {"0e400", "0.0", "-0", "-0.0", "0E-5"}) EXPECT_FALSE(is_set(number_field(zero))) << zero;
    for (const std::string_view number : {"1e400", "1e-400", "1.5", "-1e400", "123456789012345678901234567890"}) {
        EXPECT_TRUE(is_set(number_field(number))) << number;
    }
}

// A number kept as written is no text: no identifier, and failure texts show it as written.
TEST(NumberText, WrittenNumbersAreNoIdentifiers) {
    for (const std::string_view number : {"1.5", "1e400", "123456789012345678901234567890"}) {
        const Rows rows = read_rows(R"([{"id":)" + std::string(number) + R"(,"label":"x"}])", 4096);
        EXPECT_FALSE(IdText(*(*rows)[0].if_contains("id")).is_identifier()) << number;
        try {
            key_by_id(*rows, "UsersGroups");
            ADD_FAILURE() << number << " keyed";
        } catch (const DataError& error) {
            EXPECT_NE(std::string(error.what()).find("is not an identifier: " + std::string(number)), std::string::npos)
                << error.what();
        }
    }
}

// Readers of the controllers' answers see the numbers as a parsed answer has them.
TEST(NumberText, ParsedNumbersAreAsAParseReadsThem) {
    json::value record = (*read_rows(R"([{"a":1.5,"b":[2.0,{"c":7}],"d":"1.5"}])", 4096))[0].to_json();
    to_parsed_numbers(record);
    EXPECT_EQ(record, json::parse(R"({"a":1.5,"b":[2.0,{"c":7}],"d":"1.5"})"));
}

std::string text_of(const json::value& value) {
    std::string out = "prefix ";
    append_json(out, value);
    EXPECT_EQ(out.substr(0, 7), "prefix ") << "appends, leaving the text before alone";
    return out.substr(7);
}

TEST(JsonText, WritesEveryValueAsTheLibrarySerialises) {
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
    const json::array values = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        1.0,
        -0.0,
        1.5e300,
        0.1,
        "",
        "plain",
        json::string(every_byte),
        "quote \" backslash \\ slash / tab\tend",
        "Zo\xc3\xab \xe2\x82\xac",
        json::array{},
        json::object{},
        json::parse(R"({"a":[1,{"b\n":null},[]],"":{"c":"d"},"e":2.5})"),
    };
    for (const json::value& value : values) {
        EXPECT_EQ(text_of(value), json::serialize(value)) << json::serialize(value);
    }
}

TEST(JsonText, WritesStringsQuotedAndEscaped) {
    std::string out;
    append_json_string(out, std::string("a\x01\x1f\x7f\"", 5));
    EXPECT_EQ(out, "\"a\\u0001\\u001f\x7f\\\"\"");
}

// Values that are the same as written, and values that are equal as content
// but written differently: a refetched model is only taken for the previous
// one when every later step would read it exactly alike.
TEST(JsonSame, SameExactlyWhenWrittenAlike) {
    struct Pair {
        const char* left;
        const char* right;
        bool same;
    };
    const std::vector<Pair> pairs = {
        {R"([{"id": "1", "label": "a"}])", R"([{"id": "1", "label": "a"}])", true},
        {R"([{"id": "1", "label": "a"}])", R"([{"label": "a", "id": "1"}])", false},
        {R"([{"id": "1", "label": "a"}])", R"([{"id": "1", "label": "b"}])", false},
        {R"([{"id": "1"}, {"id": "2"}])", R"([{"id": "2"}, {"id": "1"}])", false},
        {R"([{"id": "1"}])", R"([{"id": "1"}, {"id": "1"}])", false},
        {R"([{"n": 1}])", R"([{"n": 1.0}])", false},
        {R"([{"n": 1.0}])", R"([{"n": 1.00}])", true},
        {R"([{"n": 0.0}])", R"([{"n": -0.0}])", false},
        {R"([{"n": 18446744073709551615}])", R"([{"n": 18446744073709551615}])", true},
        {R"([{"n": 9223372036854775807}])", R"([{"n": 9223372036854775807.0}])", false},
        {R"([{"n": 0}])", R"([{"n": false}])", false},
        {R"([{"n": null}])", R"([{}])", false},
        {R"([{"n": [1, {"a": "b", "c": 2}]}])", R"([{"n": [1, {"a": "b", "c": 2}]}])", true},
        {R"([{"n": [1, {"a": "b", "c": 2}]}])", R"([{"n": [1, {"c": 2, "a": "b"}]}])", false},
        {R"([{"s": "\u00e9"}])", R"([{"s": "é"}])", true},
        {R"([])", R"([])", true},
    };
    for (const Pair& pair : pairs) {
        const json::value left = json::parse(pair.left);
        const json::value right = json::parse(pair.right);
        EXPECT_EQ(json_same(left.as_array(), right.as_array()), pair.same) << pair.left << " / " << pair.right;
        EXPECT_EQ(json_same(right, left), pair.same) << pair.right << " / " << pair.left;
    }
}

}  // namespace
}  // namespace quarnsync
