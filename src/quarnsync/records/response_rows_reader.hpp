#pragma once

#include "quarnsync/records/records.hpp"
#include "quarnsync/records/response_rows.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string_view>

namespace quarnsync {

// Reads a JSON-RPC response in pieces as they arrive, the rows of a list
// "result" going straight into a row table: neither the body nor a document
// of a large model is ever held whole.
class ResponseRowsReader {
public:
    // With the `last` rows read of the same model, rows written exactly as
    // those come back as `last` itself, and are compared as they arrive
    // instead of being kept twice.
    explicit ResponseRowsReader(const boost::json::parse_options& options, Rows last = nullptr);
    ~ResponseRowsReader();
    ResponseRowsReader(const ResponseRowsReader&) = delete;
    ResponseRowsReader& operator=(const ResponseRowsReader&) = delete;

    // Starts over: the pieces written so far no longer count.
    void begin();
    // The next piece of the body. After a failure the rest is passed over,
    // and finish() tells the failure.
    void write(std::string_view piece);
    // Ends the body; the parser's failure goes to `ec`, as from
    // boost::json::parse with the same options.
    ResponseRows finish(boost::system::error_code& ec);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace quarnsync
