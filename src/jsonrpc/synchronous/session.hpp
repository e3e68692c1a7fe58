#pragma once

#include "jsonrpc/client_base.hpp"
#include "jsonrpc/synchronous/body_sink.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace jsonrpc::synchronous {

// A blocking HTTP session: one libcurl handle whose connections stay open and
// are reused by later requests to the same server. A handle left without an
// open connection is given back after its call, and the next call takes a
// new one. Not for use by two threads at once.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sent with every request; a request's own headers are set over them.
    Headers headers;
    // HTTP Basic credentials sent with every request.
    std::optional<Auth> auth;
    // A file of trusted certificates for HTTPS; the system's when absent.
    std::optional<std::string> verify;
    // The largest answer body taken, in bytes (after any content decoding).
    std::uint64_t max_response_size = default_max_response_size;

    // Takes over the settings among `options` that name a session setting
    // ("verify": a file name, or true/null for the system's certificates;
    // "max_response_size") and ignores the others. Certificate verification
    // cannot be switched off.
    void apply_settings(const boost::json::object& options);

    // POSTs `body` to `url`. `timeout` (seconds) bounds connecting and each
    // wait for the answer, and is the window of its pace (AnswerPace). Throws
    // TransportError when no complete HTTP answer arrives, the answer arrives
    // too slowly or is larger than max_response_size; an error status is
    // returned like any other. With a `sink`, the answer's body goes to it as it arrives
    // and the returned body stays empty.
    HttpResponse post(const std::string& url, std::string_view body, const Headers& request_headers,
                      double timeout, BodySink* sink = nullptr);

    // Closes the open connections; the session stays usable.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace jsonrpc::synchronous
