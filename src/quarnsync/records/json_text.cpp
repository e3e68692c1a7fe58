/*
 * Turns JSON values into text by appending to one string that the whole recursion shares, so
 * nested values need no strings of their own for arrays and objects. Numbers carrying their
 * written text leave as that text, and other strings pass through append_json_string, which copies
 * stretches without escapes in one piece.
 */
#include "quarnsync/records/json_text.hpp"

#include "quarnsync/records/number_text.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The escape of each byte below 0x80: 0 where the byte stands for itself,
// 'u' where it is written as \u00XX, otherwise the letter after the backslash.
constexpr std::array<char, 128> escapes = [] {
    std::array<char, 128> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

char escape_of(char byte) {
    const auto code = static_cast<unsigned char>(byte);
    // Bytes from 0x80 up lie outside the table and stand for themselves, so UTF-8 sequences pass
    // through unchanged.
    return code < escapes.size() ? escapes[code] : '\0';
}

template <class Integer>
void append_integer(std::string& out, Integer number) {
    // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
    // has room enough.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the stretch not yet copied. For a"b, the quote at index 1 flushes a, writes the
    // escape and sets this to 2; the last append then copies b.
    std::size_t plain = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char escape = escape_of(text[index]);
        if (escape == '\0') continue;
        out.append(text.data() + plain, index - plain);
        plain = index + 1;
        out += '\\';
        if (escape != 'u') {
            out += escape;
            continue;
        }
        const auto code = static_cast<unsigned char>(text[index]);
        out.append("u00", 3);
        out += hex[code >> 4];
        out += hex[code & 0xf];
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void append_json(std::string& out, const json::value& value) {
    switch (value.kind()) {
    case json::kind::null:
        out.append("null", 4);
        return;
    case json::kind::bool_:
        if (value.get_bool()) {
            out.append("true", 4);
        } else {
            out.append("false", 5);
        }
        return;
    case json::kind::int64:
        append_integer(out, value.get_int64());
        return;
    case json::kind::uint64:
        append_integer(out, value.get_uint64());
        return;
    case json::kind::double_:
        // Numbers of fetched rows keep their text; a double comes from a
        // document built otherwise. JSON has no NaN or Infinity.
        if (!std::isfinite(value.get_double())) {
            out.append("null", 4);
            return;
        }
        out += json::serialize(value);
        return;
    case json::kind::string:
        // Must be asked before the value is written as a string, or the number would come out
        // quoted and with its marking byte.
        if (const auto number = written_number_text(value)) {
            out.append(*number);
            return;
        }
        append_json_string(out, value.get_string());
        return;
    case json::kind::array: {
        out += '[';
        bool first = true;
        for (const json::value& element : value.get_array()) {
            // The comma goes before each element but the first, so an empty array gives [] and
            // none trails.
            if (!first) out += ',';
            first = false;
            append_json(out, element);
        }
        out += ']';
        return;
    }
    case json::kind::object: {
        out += '{';
        bool first = true;
        for (const json::key_value_pair& member : value.get_object()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, member.key());
            out += ':';
            append_json(out, member.value());
        }
        out += '}';
        return;
    }
    }
}

std::string json_text(const json::value& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::string value_text(const json::value& value) {
    // An ordinary string comes back without quotes or escapes. A number kept as written is a
    // string to Boost.JSON too, so it is sent through json_text, which strips its marking byte.
    if (const auto* text = value.if_string(); text != nullptr && !written_number_text(value)) return std::string(*text);
    return json_text(value);
}

}  // namespace quarnsync
