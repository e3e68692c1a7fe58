#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace jsonrpc {

// The standard error codes of JSON-RPC 2.0. The two server-error bounds are
// named by magnitude: the range runs from SERVER_ERROR_MAX up to SERVER_ERROR_MIN.
enum class ErrorCode : int {
    PARSE_ERROR = -32700,
    INVALID_REQUEST = -32600,
    METHOD_NOT_FOUND = -32601,
    INVALID_PARAMS = -32602,
    INTERNAL_ERROR = -32603,
    SERVER_ERROR_MIN = -32000,
    SERVER_ERROR_MAX = -32099,
};

// An error response of the remote side. Its text (what()) is the message alone.
class JsonRpcError : public std::exception {
public:
    JsonRpcError(int code, std::optional<std::string> msg = std::nullopt,
                 std::optional<boost::json::value> data = std::nullopt);

    // The message, or "JSON-RPC error <code>" when the response carried none.
    const char* what() const noexcept override;

    // True for the codes reserved by JSON-RPC (-32768 to -32000).
    bool is_protocol_error() const noexcept;

    int code;
    std::optional<std::string> msg;
    std::optional<boost::json::value> data;

private:
    std::string _fallback_text;
};

// The six standard errors. An absent or zero code and an absent or empty
// message are replaced by the class's default; data is kept as given.
class ParseError : public JsonRpcError {
public:
    explicit ParseError(std::optional<int> code = std::nullopt, std::optional<std::string> msg = std::nullopt,
                        std::optional<boost::json::value> data = std::nullopt);
};

class InvalidRequest : public JsonRpcError {
public:
    explicit InvalidRequest(std::optional<int> code = std::nullopt,
                            std::optional<std::string> msg = std::nullopt,
                            std::optional<boost::json::value> data = std::nullopt);
};

class MethodNotFound : public JsonRpcError {
public:
    explicit MethodNotFound(std::optional<int> code = std::nullopt,
                            std::optional<std::string> msg = std::nullopt,
                            std::optional<boost::json::value> data = std::nullopt);
};

class InvalidParams : public JsonRpcError {
public:
    explicit InvalidParams(std::optional<int> code = std::nullopt,
                           std::optional<std::string> msg = std::nullopt,
                           std::optional<boost::json::value> data = std::nullopt);
};

class InternalError : public JsonRpcError {
public:
    explicit InternalError(std::optional<int> code = std::nullopt,
                           std::optional<std::string> msg = std::nullopt,
                           std::optional<boost::json::value> data = std::nullopt);
};

class ServerError : public JsonRpcError {
public:
    explicit ServerError(std::optional<int> code = std::nullopt,
                         std::optional<std::string> msg = std::nullopt,
                         std::optional<boost::json::value> data = std::nullopt);
};

// Raises the error class that belongs to `code`, constructed with the values
// received: the standard codes map to their classes, -32099..-32000 to
// ServerError, any other code to JsonRpcError itself.
[[noreturn]] void raise_jsonrpc_error(int code, std::optional<std::string> msg = std::nullopt,
                                      std::optional<boost::json::value> data = std::nullopt);

// A failure below the JSON-RPC layer: no connection, time-out, TLS, an HTTP
// error status, an undecodable or malformed response. The text names the peer
// and what failed, never a credential.
class TransportError : public std::runtime_error {
public:
    enum class Kind {
        connection,          // no connection could be made, or it dropped
        timeout,             // no (complete) answer within the time-out
        tls,                 // handshake or certificate verification failed
        http_status,         // the server answered 4xx or 5xx
        decoding,            // the body is not JSON
        malformed_response,  // JSON, but not a JSON-RPC response object
        too_large,           // the answer is larger than the session takes
    };

    TransportError(Kind kind, const std::string& text, std::optional<int> status = std::nullopt);

    Kind kind() const noexcept { return _kind; }
    // The HTTP status of an http_status failure.
    std::optional<int> status() const noexcept { return _status; }

private:
    Kind _kind;
    std::optional<int> _status;
};

// A TLS failure because the peer's certificate did not verify against the
// trusted certificates, or these could not be loaded: a failure that a trust
// setting mends, unlike a broken handshake.
class CertificateError : public TransportError {
public:
    explicit CertificateError(const std::string& text);
};

// The failure for an answer from `peer` ("host:port") over `limit` bytes;
// `announced` is its Content-Length when that alone gave it away.
TransportError response_too_large(std::string_view peer, std::uint64_t limit,
                                  std::optional<std::uint64_t> announced = std::nullopt);

// Raised before anything is sent when a call has both positional and named
// parameters (the client's base data counts as named parameters).
class ParameterError : public std::invalid_argument {
public:
    ParameterError();
};

}  // namespace jsonrpc
