/*
 * Compares what append_json and append_json_string write with a reference text. For whole values
 * that reference is Boost.JSON's own serialize, and for the escaping of a single string it is a
 * text written out by hand. Values go through text_of, which starts from a string that already
 * holds text, so a writer that overwrote its target would fail too.
 */
#include "quarnsync/records/json_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quarnsync {
namespace {

namespace json = boost::json;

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

}  // namespace
}  // namespace quarnsync
