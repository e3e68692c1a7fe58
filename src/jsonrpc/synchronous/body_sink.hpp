#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace jsonrpc::synchronous {

// Takes the body of an answer piece by piece as it arrives, for a caller that
// reads a large answer as it comes instead of holding it whole first.
class BodySink {
public:
    virtual ~BodySink() = default;

    // An answer begins; whatever an earlier answer of the same exchange gave
    // (an interim one) no longer counts.
    virtual void begin() = 0;
    // The next piece of the body. An exception ends the exchange and reaches
    // the caller of the request.
    virtual void write(std::string_view piece) = 0;
};

// A body sink that reads the answer as a JSON-RPC response, such as a reader
// that puts a large result straight into a form of its own.
class ResponseReader : public BodySink {
public:
    // The body has ended: the response as read (a large part of it may stand
    // elsewhere), or the parser's failure in `ec`.
    virtual boost::json::value finish(boost::system::error_code& ec) = 0;
};

}  // namespace jsonrpc::synchronous
