#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

// JSON text written straight from values, for texts too large to build as
// JSON values first (the datasets of every controller of a large site).
namespace quarnsync {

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

}  // namespace quarnsync
