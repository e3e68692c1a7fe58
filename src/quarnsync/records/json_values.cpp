/*
 * Carries numbers together with the text they were written in, as Boost.JSON strings that start
 * with a marking byte, and writes, converts and compares values with that in mind. written_number
 * makes such a string and written_number_text recognises it, so code here asks the latter before
 * treating a string as text. append_json puts the written digits back into the output, while
 * to_parsed_numbers replaces them with ordinary numbers in place. For comparison,
 * json_content_equal goes by numeric value and json_same by the stored form, so a marked 1.0 and a
 * marked 1.00 are equal only to the first.
 */
#include "quarnsync/records/json_values.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace quarnsync {

namespace json = boost::json;

namespace {

// 0xff occurs nowhere in valid UTF-8, so a string of valid text cannot be mistaken for a marked
// number.
constexpr char mark = '\xff';

// The exact decimal value of a JSON number's text: sign, significant digits
// without leading or trailing zeros, and the exponent of the last digit;
// "0" for zero. Equal numbers give equal texts.
std::string exact_decimal(std::string_view text) {
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    std::string digits;
    __int128 exponent = 0;
    bool fraction = false;
    // Collects the digits as one integer and lets the exponent account for the point. For 0.0120e3
    // this leaves digits 120 and exponent -4; the written exponent makes it -1, and dropping the
    // trailing zero gives 12e0.
    for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
        const char c = text[at];
        if (c == '.') {
            fraction = true;
            continue;
        }
        // A leading zero adds no digit, but after the point it still shifts the exponent: 0.05
        // becomes 5e-2.
        if (digits.empty() && c == '0') {
            if (fraction) --exponent;
            continue;
        }
        digits += c;
        if (fraction) --exponent;
    }
    // With no digit other than zero, the sign and exponent are dropped, so -0.0 and 0e7 both give
    // 0.
    if (digits.empty()) return "0";
    if (at < text.size()) {
        ++at;
        bool exponent_negative = false;
        // Steps past the sign as it reads it, so that only digits are left to convert.
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
        const std::string_view written = text.substr(at);
        // An exponent of more digits than fit stands as it is written: only
        // the same text equals it.
        std::size_t significant = written.find_first_not_of('0');
        if (significant == std::string_view::npos) significant = written.size();
        // A signed 128-bit integer holds every number of 36 digits, with room left to add the
        // shift from the fraction digits.
        if (written.size() - significant > 36) {
            return std::string(negative ? "-" : "") + digits + "x" + std::string(text.substr(at - 1));
        }
        __int128 value = 0;
        for (const char c : written.substr(significant)) value = value * 10 + (c - '0');
        exponent += exponent_negative ? -value : value;
    }
    // Moves trailing zeros into the exponent so that equal numbers meet in one form: 100 and 1e2
    // both end as 1e2.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    std::string exact = negative ? "-" : "";
    exact += digits;
    exact += 'e';
    const bool exponent_negative = exponent < 0;
    // Negating after the cast to unsigned is defined for every value, whereas negating the lowest
    // signed one would overflow.
    unsigned __int128 magnitude = exponent_negative ? -static_cast<unsigned __int128>(exponent)
                                                    : static_cast<unsigned __int128>(exponent);
    std::string written;
    // Runs at least once, so an exponent of zero is written as 0. The digits come out lowest
    // first, hence the insertion at the front.
    do {
        written.insert(written.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (exponent_negative) exact += '-';
    return exact + written;
}

template <class Integer>
bool written_alike(Integer number, std::string_view text) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    // Only the exact spelling to_chars produces counts as alike: for the integer 0, the text -0
    // does not match.
    return std::string_view(digits, static_cast<std::size_t>(end - digits)) == text;
}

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
    // The size test also guards the index, since the table covers only bytes below 0x80.
    return code < escapes.size() ? escapes[code] : '\0';
}

template <class Integer>
void append_integer(std::string& out, Integer number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

bool is_number(const json::value& value) {
    // The last test catches marked numbers, which is_string would also accept.
    return value.is_int64() || value.is_uint64() || value.is_double() || written_number_text(value).has_value();
}

// long double holds every int64, uint64 and double exactly on the platforms
// this service runs on, so the comparison is exact across the three kinds.
long double number_of(const json::value& value) {
    // Marked numbers must not get here, as they hold no native number; numbers_equal reads those
    // through written_value instead.
    if (value.is_int64()) return static_cast<long double>(value.get_int64());
    if (value.is_uint64()) return static_cast<long double>(value.get_uint64());
    return static_cast<long double>(value.get_double());
}

bool numbers_equal(const json::value& left, const json::value& right) {
    const auto left_text = written_number_text(left);
    const auto right_text = written_number_text(right);
    if (!left_text && !right_text) return number_of(left) == number_of(right);
    // A native number gets a default WrittenValue, which counts as in range, so that the range
    // test below concerns only written text.
    const WrittenValue a = left_text ? written_value(*left_text) : WrittenValue{};
    const WrittenValue b = right_text ? written_value(*right_text) : WrittenValue{};
    // For 1e400 against 10e399, neither fits the parsed type; both have the exact form 1e400 and
    // are equal. Were only one out of range, the answer would be false without looking at values.
    if (!a.in_range || !b.in_range) return !a.in_range && !b.in_range && a.exact == b.exact;
    const long double first = left_text ? static_cast<long double>(a.value) : number_of(left);
    const long double second = right_text ? static_cast<long double>(b.value) : number_of(right);
    return first == second;
}

}  // namespace

json::value written_number(std::string_view text, const json::storage_ptr& storage) {
    // The string is created in the target storage, so moving it into the value below hands over
    // its memory instead of copying.
    json::string marked(storage);
    marked.reserve(text.size() + 1);
    marked.push_back(mark);
    marked.append(text);
    return json::value(std::move(marked));
}

std::optional<std::string_view> written_number_text(const json::value& value) {
    const json::string* text = value.if_string();
    // The emptiness test has to precede the look at the first byte. An ordinary string, even one
    // spelling digits, gives nullopt.
    if (text == nullptr || text->empty() || (*text)[0] != mark) return std::nullopt;
    // The view points into the value's own string without the mark, so it is good only while that
    // value lives unchanged.
    return std::string_view(*text).substr(1);
}

bool keeps_text(const json::value& parsed, std::string_view text) {
    // An integer needs its text only when printing it would not give the same characters back: 42
    // read from 42 can be stored natively.
    if (parsed.is_int64()) return !written_alike(parsed.get_int64(), text);
    if (parsed.is_uint64()) return !written_alike(parsed.get_uint64(), text);
    // Everything but an integer keeps its text, doubles above all, since printing one need not
    // restore the digits it was written with.
    return true;
}

WrittenValue written_value(std::string_view text) {
    WrittenValue read;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), read.value);
    // The whole text has to be consumed; a number followed by anything else is not accepted as
    // read.
    if (failure == std::errc() && end == text.data() + text.size()) return read;
    read.in_range = false;
    // The exact form is built only on this path, so a reader must check in_range before using
    // either value or exact.
    read.exact = exact_decimal(text);
    return read;
}

json::value parsed_number(std::string_view text, const json::storage_ptr& storage) {
    json::error_code ec;
    // The error_code overload reports malformed text through ec instead of throwing, and the
    // caller then gets a null value.
    json::value parsed = json::parse(text, ec, storage);
    if (ec) return json::value(nullptr, storage);
    return parsed;
}

void to_parsed_numbers(json::value& value) {
    if (const auto number = written_number_text(value)) {
        // The number is a view into this value's own string, so parsing has to finish before the
        // assignment releases it. Passing the value's storage keeps the result in the same memory
        // resource as its surroundings.
        value = parsed_number(*number, value.storage());
    } else if (auto* array = value.if_array()) {
        // Items are taken by reference, so the numbers are replaced inside the document itself, at
        // any depth.
        for (json::value& item : *array) to_parsed_numbers(item);
    } else if (auto* object = value.if_object()) {
        for (json::key_value_pair& member : *object) to_parsed_numbers(member.value());
    }
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char escape = escape_of(text[index]);
        if (escape == '\0') continue;
        // Copies the stretch since the last escape, which is empty when two escaped bytes are
        // adjacent.
        out.append(text.data() + plain, index - plain);
        plain = index + 1;
        out += '\\';
        if (escape != 'u') {
            out += escape;
            continue;
        }
        // Made unsigned first, because the shift and the mask below index the digit table: 0x0b
        // gives 0 and b.
        const auto code = static_cast<unsigned char>(text[index]);
        out.append("u00", 3);
        out += hex[code >> 4];
        out += hex[code & 0xf];
    }
    // Copies what follows the last escape, or the whole text if nothing was escaped.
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
        if (const auto number = written_number_text(value)) {
            // Appended raw, without quotes, so a marked 1.50 appears in the output as the number
            // 1.50.
            out.append(*number);
            return;
        }
        append_json_string(out, value.get_string());
        return;
    case json::kind::array: {
        out += '[';
        bool first = true;
        for (const json::value& element : value.get_array()) {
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
            // Keys are written without the test for a marked number, which applies to values
            // alone.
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
    // The second test keeps marked numbers out of this branch; returning their string directly
    // would expose the marking byte.
    if (const auto* text = value.if_string(); text != nullptr && !written_number_text(value)) return std::string(*text);
    return json_text(value);
}

bool json_content_equal(const json::object& left, const json::object& right) {
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    auto other = right.begin();
    for (const auto& [key, value] : left) {
        // Records of the same kind usually list their fields in the same order.
        const json::value* match = nullptr;
        // Tries the field at the same place first, which spares a key lookup as long as both
        // objects list their fields alike.
        if (other != right.end() && other->key() == key) {
            match = &other->value();
        } else {
            match = right.if_contains(key);
        }
        // Advances whether or not the keys matched, to stay in step with the loop over left.
        if (other != right.end()) ++other;
        // A missing key ends the comparison, so a member holding null does not equal an absent
        // one.
        if (match == nullptr || !json_content_equal(value, *match)) return false;
    }
    return true;
}

bool json_content_equal(const json::value& left, const json::value& right) {
    // A value equals itself here even if it is NaN, which numbers_equal would call unequal.
    if (&left == &right) return true;
    // When just one side is a number, the kinds decide next; a marked number against a plain
    // string reaches the string comparison, where the mark tells them apart.
    if (is_number(left) && is_number(right)) return numbers_equal(left, right);
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
    case json::kind::object: return json_content_equal(left.get_object(), right.get_object());
    case json::kind::array: {
        const json::array& a = left.get_array();
        const json::array& b = right.get_array();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_content_equal(a[i], b[i])) return false;
        }
        return true;
    }
    default: return left == right;
    }
}

bool json_same(const json::array& left, const json::array& right) {
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_same(left[i], right[i])) return false;
    }
    return true;
}

bool json_same(const json::object& left, const json::object& right) {
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    for (auto first = left.begin(), second = right.begin(); first != left.end(); ++first, ++second) {
        // Members are paired by place, so the same members in another order are not the same.
        if (first->key() != second->key() || !json_same(first->value(), second->value())) return false;
    }
    return true;
}

bool json_same(const Row& left, const Row& right) {
    if (&left == &right) return true;
    if (!left.is_record() || !right.is_record()) {
        // The rows are converted only when neither is a record; a record against a non-record is
        // settled by the first test.
        return left.is_record() == right.is_record() && json_same(left.to_json(), right.to_json());
    }
    // The loop below tests only first against its end and relies on this equality to keep second
    // in range.
    if (left.size() != right.size()) return false;
    for (auto first = left.begin(), second = right.begin(); first != left.end(); ++first, ++second) {
        const Row::Field a = *first;
        const Row::Field b = *second;
        if (a.key() != b.key() || !json_same(a.value(), b.value())) return false;
    }
    return true;
}

bool json_same(const RowTable& left, const RowTable& right) {
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        // Rows are paired by index, so a row inserted at the front usually makes the tables differ
        // at once.
        if (!json_same(left[index], right[index])) return false;
    }
    return true;
}

bool json_same_member(const Row& left, const Row& right, std::string_view name) {
    if (!left.is_record() || !right.is_record()) return false;
    const json::value* a = left.if_contains(name);
    const json::value* b = right.if_contains(name);
    // Two missing members are alike, one missing is a difference, and the pointers are followed
    // only when both exist.
    return a == nullptr ? b == nullptr : b != nullptr && json_same(*a, *b);
}

bool json_same(const json::value& left, const json::value& right) {
    if (&left == &right) return true;
    // Unlike in json_content_equal, this comes before any look at numbers: the integer 1 and the
    // double 1.0 differ, as do a native and a marked number.
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
    case json::kind::object: return json_same(left.get_object(), right.get_object());
    case json::kind::array: return json_same(left.get_array(), right.get_array());
    case json::kind::double_: {
        const double a = left.get_double();
        const double b = right.get_double();
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    // Covers null, booleans, integers and strings, marked numbers among them, which are therefore
    // compared character by character.
    default: return left == right;
    }
}

}  // namespace quarnsync
