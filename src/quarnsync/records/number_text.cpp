/*
 * Keeps the spelling of numbers that a JSON value would change, and turns them back into plain
 * values on demand. keeps_text decides whether a number needs its text, written_number stores that
 * text as a marked string, and written_number_text finds it again by the same mark. From that text
 * written_value gives what comparisons need, falling back on exact_decimal where a double cannot
 * hold the number. parsed_number and to_parsed_numbers go the other way and drop the spelling.
 */
#include "quarnsync/records/number_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <string>

namespace quarnsync {

namespace json = boost::json;

namespace {

constexpr char mark = '\xff';

// The exact decimal value of a JSON number's text: sign, significant digits
// without leading or trailing zeros, and the exponent of the last digit;
// "0" for zero. Equal numbers give equal texts.
std::string exact_decimal(std::string_view text) {
    // For -12.50e3 the loop gathers the digits 1250 with exponent -2, the written exponent makes
    // it 1, and dropping the last zero makes it 2: the result is -125e2.
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    std::string digits;
    __int128 exponent = 0;
    bool fraction = false;
    for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
        const char c = text[at];
        if (c == '.') {
            fraction = true;
            continue;
        }
        // Leading zeros are no digits of the result, but after the point they still shift it: 0.05
        // gives digit 5 with exponent -2.
        if (digits.empty() && c == '0') {
            if (fraction) --exponent;
            continue;
        }
        digits += c;
        if (fraction) --exponent;
    }
    if (digits.empty()) return "0";
    if (at < text.size()) {
        ++at;
        bool exponent_negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
        const std::string_view written = text.substr(at);
        // An exponent of more digits than fit stands as it is written: only
        // the same text equals it.
        std::size_t significant = written.find_first_not_of('0');
        if (significant == std::string_view::npos) significant = written.size();
        // Up to 36 digits stay below 10^36, which leaves a signed 128-bit integer ample room for
        // the shift added below. The x keeps this form apart from the e form.
        if (written.size() - significant > 36) {
            return std::string(negative ? "-" : "") + digits + "x" + std::string(text.substr(at - 1));
        }
        __int128 value = 0;
        for (const char c : written.substr(significant)) value = value * 10 + (c - '0');
        exponent += exponent_negative ? -value : value;
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    std::string exact = negative ? "-" : "";
    exact += digits;
    exact += 'e';
    const bool exponent_negative = exponent < 0;
    // Negating as unsigned is defined for every value, the lowest one included.
    unsigned __int128 magnitude = exponent_negative ? -static_cast<unsigned __int128>(exponent)
                                                    : static_cast<unsigned __int128>(exponent);
    std::string written;
    do {
        written.insert(written.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (exponent_negative) exact += '-';
    return exact + written;
}

template <class Integer>
bool written_alike(Integer number, std::string_view text) {
    // The longest 64-bit integers take 20 characters, so the conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits)) == text;
}

}  // namespace

json::value written_number(std::string_view text, const json::storage_ptr& storage) {
    json::string marked(storage);
    marked.reserve(text.size() + 1);
    marked.push_back(mark);
    marked.append(text);
    return json::value(std::move(marked));
}

// The view points into the value's own string, so it holds only while that value lives unchanged.
std::optional<std::string_view> written_number_text(const json::value& value) {
    const json::string* text = value.if_string();
    if (text == nullptr || text->empty() || (*text)[0] != mark) return std::nullopt;
    return std::string_view(*text).substr(1);
}

bool keeps_text(const json::value& parsed, std::string_view text) {
    if (parsed.is_int64()) return !written_alike(parsed.get_int64(), text);
    if (parsed.is_uint64()) return !written_alike(parsed.get_uint64(), text);
    return true;
}

WrittenValue written_value(std::string_view text) {
    WrittenValue read;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), read.value);
    // The whole text must be read and fit a double; 1e400 fails and gets the exact text 1e400.
    // Callers must look at in_range before value.
    if (failure == std::errc() && end == text.data() + text.size()) return read;
    read.in_range = false;
    read.exact = exact_decimal(text);
    return read;
}

json::value parsed_number(std::string_view text, const json::storage_ptr& storage) {
    json::error_code ec;
    json::value parsed = json::parse(text, ec, storage);
    // Text that does not parse becomes null instead of an exception.
    if (ec) return json::value(nullptr, storage);
    return parsed;
}

void to_parsed_numbers(json::value& value) {
    if (const auto number = written_number_text(value)) {
        // The text is a view into the value being replaced, so the parse must be finished before
        // the assignment. Using the value's own storage lets the result be moved in, not copied.
        value = parsed_number(*number, value.storage());
    } else if (auto* array = value.if_array()) {
        for (json::value& item : *array) to_parsed_numbers(item);
    } else if (auto* object = value.if_object()) {
        for (json::key_value_pair& member : *object) to_parsed_numbers(member.value());
    }
}

}  // namespace quarnsync
