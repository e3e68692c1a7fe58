#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace quarnsync {

// A JSON-RPC response read in one streaming pass, with the rows of a list
// "result" going straight into a row table: a large model is never built as
// a document first.
struct ResponseRows {
    // The response as parsed, but for a list "result", which stands as null
    // here and is `rows` instead.
    boost::json::value response;
    // The rows of a list "result"; null when "result" is anything else or missing.
    Rows rows;
};

// Reads a whole response body with a ResponseRowsReader; the parser's
// failure goes to `ec`, as from boost::json::parse with the same options.
ResponseRows read_response_rows(std::string_view body, const boost::json::parse_options& options,
                                boost::system::error_code& ec, Rows last = nullptr);

}  // namespace quarnsync
