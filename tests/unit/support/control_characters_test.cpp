/*
 * Runs escape_control_characters over a table of texts, one named test per row. Line feed,
 * carriage return and tab must turn into short backslash forms, other control bytes into \x with
 * two hex digits.
 */
#include "support/control_characters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

struct Case {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string text;
    std::string expected;
};

class EscapeControlCharacters : public testing::TestWithParam<Case> {};

TEST_P(EscapeControlCharacters, EscapesControlCharactersAndKeepsEverythingElse) {
    EXPECT_EQ(escape_control_characters(GetParam().text), GetParam().expected);
}

// The Nul row passes its length, 7, because a plain literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlCharacters,
    testing::Values(
        Case{"LineFeed", "busy\nError: forged line (Version: 1.1.6)", "busy\\nError: forged line (Version: 1.1.6)"},
        Case{"CarriageReturnLineFeed", "http://127.0.0.1:1\r\n", "http://127.0.0.1:1\\r\\n"},
        Case{"Tab", "a\tb", "a\\tb"},
        Case{"EscapeAndDelete", "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        Case{"Nul", std::string("nul\0end", 7), "nul\\x00end"},
        Case{"OthersBelowSpace", "\x01\x1f", "\\x01\\x1f"},
        // Backslashes, quotes, percent signs and text beyond ASCII stay as they are.
        Case{"EverythingElse", "C:\\n 'x' \"y\" 100% \xc3\xa9 \x80", "C:\\n 'x' \"y\" 100% \xc3\xa9 \x80"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace support
