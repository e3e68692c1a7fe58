#pragma once

#include "jsonrpc/client_base.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;
    jsonrpc::Headers headers;  // in the order received
    std::string body;
    std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // Values of every field called `name` (any case).
    std::vector<std::string> header_values(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;
    boost::json::value json() const;  // the body parsed
};

struct ScriptedResponse {
    int status = 200;
    jsonrpc::Headers headers = {{"Content-Type", "application/json"}};
    std::string body = R"({"jsonrpc":"2.0","result":null,"id":null})";
    bool never_answer = false;  // keep the connection open and say nothing
    // When not empty: these bytes as they are instead of a formed answer (for
    // answers no honest server sends), then the connection is closed.
    std::string raw{};
    // With `raw`: a pause before each of its pieces, for an answer that keeps
    // arriving slowly. A piece is `piece_size` bytes; the first `at_once`
    // bytes go without a pause (a header that comes at once before a body
    // that trickles).
    std::chrono::milliseconds pause_per_byte{0};
    std::size_t piece_size = 1;
    std::size_t at_once = 0;
};

// A 200 (or `status`) answer with `body` serialized as JSON.
ScriptedResponse json_response(const boost::json::value& body, int status = 200);

// The text of a response object of exactly `size` bytes (at least 13) whose
// result is a text.
std::string response_of_size(std::size_t size);

// Raw 200 answers (ScriptedResponse::raw) carrying `body`: with a
// Content-Length, the true one unless `announced` is given; in chunks; or
// ended only by the closed connection.
std::string answer_with_length(std::string_view body, std::optional<std::uint64_t> announced = std::nullopt);
std::string answer_in_chunks(std::string_view body);
std::string answer_until_close(std::string_view body);

// Server certificate and key (PEM files) for HTTPS.
struct TlsFiles {
    std::string certificate_chain_file;
    std::string private_key_file;
};

// A small HTTP/1.1 server on 127.0.0.1 (or `address`) and a port the system
// chose, running on a thread of its own. It keeps connections alive, records
// every request and answers with a scripted response.
class HttpServer {
public:
    explicit HttpServer(std::optional<TlsFiles> tls = std::nullopt, const std::string& address = "127.0.0.1");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:<port>" (https with TLS, "[::1]" for ::1) followed by `target`.
    std::string url(std::string_view target = "/rpc") const;

    // Answer every following request with `response`.
    void respond_with(ScriptedResponse response);
    // Answer every following request with what `responder` makes of it (runs on
    // the server's thread).
    void respond_with(std::function<ScriptedResponse(const RecordedRequest&)> responder);

    std::vector<RecordedRequest> requests() const;
    // For a long-running user, such as a fuzz target, whose requests would pile up.
    void forget_requests();
    std::size_t connections_accepted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace testing_support
