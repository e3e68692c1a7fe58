#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

// JSON text written straight from values, for texts too large to build as
// JSON values first (the datasets of every controller of a large site).
namespace quarnsync {

// Appends the text of `value`, byte for byte as boost::json::serialize writes it.
void append_json(std::string& out, const boost::json::value& value);

// Appends `text` as a JSON string, quoted and escaped as boost::json::serialize does.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quarnsync
