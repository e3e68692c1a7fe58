#pragma once

#include "jsonrpc/synchronous/body_sink.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string_view>

namespace quarnsync {

// Reads a getModel answer in pieces as they arrive, the rows of a list
// "result" going straight into a row table: neither the body nor a document
// of a large model is ever held whole.
class ModelReader : public jsonrpc::synchronous::ResponseReader {
public:
    // With the `last` rows read of the same model, rows written exactly as
    // those come back as `last` itself, and are compared as they arrive
    // instead of being kept twice. Other rows come with their changes
    // against `last` (RowTable::changes_since), found while they are read;
    // each of them written as the last row it is matched with is that row,
    // its storage shared, and only the others are kept anew.
    explicit ModelReader(const boost::json::parse_options& options, Rows last = nullptr);
    ~ModelReader() override;
    ModelReader(const ModelReader&) = delete;
    ModelReader& operator=(const ModelReader&) = delete;

    // Starts over: the pieces written so far no longer count.
    void begin() override;
    // The next piece of the body. After a failure the rest is passed over,
    // and finish() tells the failure.
    void write(std::string_view piece) override;
    // Ends the body: the response as parsed, but for a list "result", which
    // stands as null there and is rows() instead. The parser's failure goes
    // to `ec`, as from boost::json::parse with the same options.
    boost::json::value finish(boost::system::error_code& ec) override;
    // The rows of a list "result" of the response finish() read; null when
    // "result" was anything else or missing.
    const Rows& rows() const { return _rows; }

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    Rows _rows;
};

// A whole answer read with a ModelReader.
struct ModelAnswer {
    boost::json::value response;
    Rows rows;
};
ModelAnswer read_model_answer(std::string_view body, const boost::json::parse_options& options,
                              boost::system::error_code& ec, Rows last = nullptr);

}  // namespace quarnsync
