#pragma once

#include "quarnsync/records/row_table.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

// The values of fetched rows: numbers kept as the server wrote them, the
// JSON text of values written straight from them, and the equality of values
// by content and as written.
namespace quarnsync {

// Numbers of fetched rows as the server wrote them. A JSON value holds a
// number as a 64-bit integer or a double, so a float would come back in
// another spelling (1.5 as 1.5E0), an integer beyond 64 bits rounded, and a
// number beyond the range of a double as NaN, Infinity or 0. The rows keep
// every number that a value would write otherwise as its text, which the
// writer writes as it stands and comparisons read as the number it is.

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

// JSON text written straight from values, for texts too large to build as
// JSON values first (the datasets of every controller of a large site).

// Appends the text of `value`, byte for byte as boost::json::serialize writes
// it, but for numbers of fetched rows, written as the server wrote them.
void append_json(std::string& out, const boost::json::value& value);

// The text of `value` as append_json writes it: for failure texts and logs,
// numbers of fetched rows as the server wrote them.
std::string json_text(const boost::json::value& value);

// A string's own text; any other value's JSON text (see json_text).
std::string value_text(const boost::json::value& value);

// Appends `text` as a JSON string, quoted and escaped as boost::json::serialize does.
void append_json_string(std::string& out, std::string_view text);

// Equality of JSON content: objects whatever the order of their members,
// arrays in order, numbers by value (1 equals 1.0).
//
// Boost.JSON's own == tells 1 from 1.0 and copies every object member it
// visits, so datasets are never compared with it.
bool json_content_equal(const boost::json::value& left, const boost::json::value& right);
bool json_content_equal(const boost::json::object& left, const boost::json::object& right);

// Whether two values are the same as written: the same kinds, objects with
// the same members in the same order, numbers of the same kind and bits (1
// and 1.0 differ, and so do 0.0 and -0.0). What reads one reads the other
// exactly alike, so a result computed from one holds for the other.
bool json_same(const boost::json::value& left, const boost::json::value& right);
bool json_same(const boost::json::array& left, const boost::json::array& right);
bool json_same(const boost::json::object& left, const boost::json::object& right);
bool json_same(const Row& left, const Row& right);
bool json_same(const RowTable& left, const RowTable& right);

// Whether the member `name` is written alike in both, or missing from both;
// false when either row is no record.
bool json_same_member(const Row& left, const Row& right, std::string_view name);

}  // namespace quarnsync
