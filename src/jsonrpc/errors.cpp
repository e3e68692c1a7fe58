/*
 * Turns failures into typed exceptions of two separate families. raise_jsonrpc_error picks a class
 * from the code of an error response and throws it, so one handler for JsonRpcError catches all of
 * those. Failures of the exchange itself go through TransportError, which derives from
 * std::runtime_error and needs its own handler.
 */
#include "jsonrpc/errors.hpp"

#include <fmt/format.h>

#include <utility>

namespace jsonrpc {

JsonRpcError::JsonRpcError(int code, std::optional<std::string> msg, std::optional<boost::json::value> data)
    : code(code),
      msg(std::move(msg)),
      data(std::move(data)),
      _fallback_text(fmt::format("JSON-RPC error {}", code)) {}

// The pointer refers into this object and is good only while the exception lives and msg is
// unchanged. A present but empty message comes back empty. The fallback is formatted in the
// constructor, as a noexcept function must not throw on allocation.
const char* JsonRpcError::what() const noexcept { return msg ? msg->c_str() : _fallback_text.c_str(); }

// Wider than the codes that have a class: -32500 counts here, yet raise_jsonrpc_error throws it as
// plain JsonRpcError.
bool JsonRpcError::is_protocol_error() const noexcept { return code >= -32768 && code <= -32000; }

namespace {

int code_or(std::optional<int> code, ErrorCode fallback) {
    return code && *code != 0 ? *code : static_cast<int>(fallback);
}

std::string message_or(std::optional<std::string> msg, const char* fallback) {
    return msg && !msg->empty() ? std::move(*msg) : std::string(fallback);
}

}  // namespace

#define JSONRPC_DEFINE_STANDARD_ERROR(Name, default_code, default_message)                       \
    Name::Name(std::optional<int> code, std::optional<std::string> msg,                          \
               std::optional<boost::json::value> data)                                           \
        : JsonRpcError(code_or(code, default_code), message_or(std::move(msg), default_message), \
                       std::move(data)) {}

JSONRPC_DEFINE_STANDARD_ERROR(ParseError, ErrorCode::PARSE_ERROR, "Parse error")
JSONRPC_DEFINE_STANDARD_ERROR(InvalidRequest, ErrorCode::INVALID_REQUEST, "Invalid Request")
JSONRPC_DEFINE_STANDARD_ERROR(MethodNotFound, ErrorCode::METHOD_NOT_FOUND, "Method not found")
JSONRPC_DEFINE_STANDARD_ERROR(InvalidParams, ErrorCode::INVALID_PARAMS, "Invalid params")
JSONRPC_DEFINE_STANDARD_ERROR(InternalError, ErrorCode::INTERNAL_ERROR, "Internal error")
JSONRPC_DEFINE_STANDARD_ERROR(ServerError, ErrorCode::SERVER_ERROR_MIN, "Server error")

#undef JSONRPC_DEFINE_STANDARD_ERROR

void raise_jsonrpc_error(int code, std::optional<std::string> msg, std::optional<boost::json::value> data) {
    // The enum's underlying type is fixed as int, so casting an arbitrary code is well defined.
    switch (static_cast<ErrorCode>(code)) {
        case ErrorCode::PARSE_ERROR: throw ParseError(code, std::move(msg), std::move(data));
        case ErrorCode::INVALID_REQUEST: throw InvalidRequest(code, std::move(msg), std::move(data));
        case ErrorCode::METHOD_NOT_FOUND: throw MethodNotFound(code, std::move(msg), std::move(data));
        case ErrorCode::INVALID_PARAMS: throw InvalidParams(code, std::move(msg), std::move(data));
        case ErrorCode::INTERNAL_ERROR: throw InternalError(code, std::move(msg), std::move(data));
        default: break;
    }
    // MAX is the lower bound: -32050 becomes a ServerError, -32100 does not.
    if (code >= static_cast<int>(ErrorCode::SERVER_ERROR_MAX) &&
        code <= static_cast<int>(ErrorCode::SERVER_ERROR_MIN)) {
        throw ServerError(code, std::move(msg), std::move(data));
    }
    // The base class substitutes nothing, so code 0 or an empty message is kept here.
    throw JsonRpcError(code, std::move(msg), std::move(data));
}

TransportError::TransportError(Kind kind, const std::string& text, std::optional<int> status)
    : std::runtime_error(text), _kind(kind), _status(status) {}

// The kind is the same as for other TLS failures, so only the type tells them apart: catch this
// before TransportError.
CertificateError::CertificateError(const std::string& text) : TransportError(Kind::tls, text) {}

namespace {

// "256 MiB" rather than 268435456 where the size is a whole number of a unit.
std::string size_text(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, std::string_view> units[] = {
        {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {std::uint64_t{1} << 10, "KiB"}};
    // Largest unit first, exact multiples only: 1610612736 is not a whole number of GiB and gives
    // "1536 MiB", while 1536 gives "1536 bytes" and 0 gives "0 bytes".
    for (const auto& [unit, name] : units) {
        if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
    }
    return fmt::format("{} bytes", bytes);
}

}  // namespace

TransportError response_too_large(std::string_view peer, std::uint64_t limit, std::optional<std::uint64_t> announced) {
    if (announced) {
        return TransportError(TransportError::Kind::too_large,
                              fmt::format("answer from {} announces {} bytes, over the size limit of {}", peer,
                                          *announced, size_text(limit)));
    }
    return TransportError(TransportError::Kind::too_large,
                          fmt::format("answer from {} exceeds the size limit of {}", peer, size_text(limit)));
}

ParameterError::ParameterError() : std::invalid_argument("Cannot mix positional and named parameters") {}

}  // namespace jsonrpc
