#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

// Numbers of fetched rows as the server wrote them. A JSON value holds a
// number as a 64-bit integer or a double, so a float would come back in
// another spelling (1.5 as 1.5E0), an integer beyond 64 bits rounded, and a
// number beyond the range of a double as NaN, Infinity or 0. The rows keep
// every number that a value would write otherwise as its text, which the
// writer writes as it stands and comparisons read as the number it is.
namespace quarnsync {

// A number's text as a JSON value: a string marked by a first byte that no
// text of a parsed document can hold (0xFF is never valid UTF-8, and the
// parser refuses invalid UTF-8), so it is told from every real string.
boost::json::value written_number(std::string_view text, const boost::json::storage_ptr& storage = {});

// The text of a number kept as written; none for any other value.
std::optional<std::string_view> written_number_text(const boost::json::value& value);

// Whether a number token read as `parsed` must keep its text `text`: every
// number but a 64-bit integer whose decimal form is the text.
bool keeps_text(const boost::json::value& parsed, std::string_view text);

// What a number kept as written counts as. Within the range of a double it
// is the double its text reads as, so that 1, 1.0 and 1e0 are alike as a
// parsed document has them; beyond that range it is the exact decimal (in a
// form where equal numbers are equal texts), equal to no double.
struct WrittenValue {
    bool in_range = true;
    double value = 0;
    std::string exact;
};
WrittenValue written_value(std::string_view text);

// The number as a parsed document holds it (1.5E0, NaN for 0e400): for
// whoever reads the value the way the controllers' answers are read.
boost::json::value parsed_number(std::string_view text, const boost::json::storage_ptr& storage = {});

// Turns every number kept as written within `value` into parsed_number of it.
void to_parsed_numbers(boost::json::value& value);

}  // namespace quarnsync
