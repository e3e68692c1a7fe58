/*
 * Sends JSON-RPC requests over an HTTP session that is awaited on the event loop. A client either
 * builds its own session from the class defaults and the caller's options or uses one handed to
 * it; a flag remembers which, and decides who closes the session and which headers go with a
 * request. A call is turned into request text, posted, and its response read into a result. A
 * notification takes the same path but ends after the status check.
 */
#include "jsonrpc/asynchronous/client.hpp"

#include "jsonrpc/errors.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

namespace jsonrpc::asynchronous {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The option must be present, since at() throws for a missing name; make_own_session fills in both
// time-outs before it asks.
std::chrono::milliseconds seconds_option(const json::object& options, std::string_view name) {
    const json::value& value = options.at(name);
    double seconds = 0;
    if (value.is_int64()) {
        seconds = static_cast<double>(value.get_int64());
    } else if (value.is_uint64()) {
        seconds = static_cast<double>(value.get_uint64());
    } else if (value.is_double()) {
        seconds = value.get_double();
    } else {
        throw std::invalid_argument(fmt::format("session option '{}' must be a number of seconds", name));
    }
    if (seconds <= 0) {
        throw std::invalid_argument(fmt::format("session option '{}' must be positive", name));
    }
    // The cast drops what is below a millisecond: 2.5 gives 2500 ms, 1.2345 gives 1234 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::shared_ptr<Session> make_own_session(asio::any_io_executor executor, const ClientOptions& options,
                                          const ClientDefaults& defaults, double timeout) {
    // Works on a copy, so the time-outs filled in below do not show in the caller's options.
    json::object further = options.further;
    if (!further.contains("conn_timeout")) further["conn_timeout"] = timeout;
    if (!further.contains("read_timeout")) further["read_timeout"] = timeout;
    // A misspelt option fails the construction here instead of being silently ignored.
    for (const auto& option : further) {
        if (option.key() != "conn_timeout" && option.key() != "read_timeout" &&
            option.key() != "max_response_size" && option.key() != "verify") {
            throw std::invalid_argument(
                fmt::format("unknown session option '{}'", std::string_view(option.key())));
        }
    }
    SessionSettings settings;
    // A fresh map: the class defaults stay as they are for every later client.
    settings.default_headers = defaults.default_headers;
    for (const auto& [name, value] : options.headers) {
        set_header(settings.default_headers, name, value);
    }
    settings.auth = options.auth;
    settings.conn_timeout = seconds_option(further, "conn_timeout");
    settings.read_timeout = seconds_option(further, "read_timeout");
    if (const json::value* limit = further.if_contains("max_response_size")) {
        settings.max_response_size = max_response_size_setting(*limit);
    }
    // As the blocking session takes it: a file name, or true or null for the
    // system's certificates; verification cannot be switched off.
    if (const json::value* verify = further.if_contains("verify")) {
        // True and null leave settings.verify unset, which the session reads as the system's
        // certificates.
        if (verify->is_string()) {
            settings.verify = std::string(verify->get_string());
        } else if (!verify->is_null() && !(verify->is_bool() && verify->get_bool())) {
            throw std::invalid_argument(
                "\"verify\" must name a file of trusted certificates or be true; "
                "certificate verification cannot be switched off");
        }
    }
    return std::make_shared<Session>(std::move(executor), std::move(settings));
}

}  // namespace

// The awaitable starts only when awaited, after the call object and the
// caller's temporaries may be gone: everything it needs travels by value.
asio::awaitable<json::value> JsonCall::operator()(json::array args, json::object kwargs) const {
    return _client->call(_name, Params{std::move(args), std::move(kwargs)});
}

const ClientDefaults& JsonRpcClient::class_defaults() { return JsonRpcClientBase::class_defaults(); }

// _is_own_session is declared before _session, so the null test runs before the pointer is moved
// from. Swapping the two members would break it.
JsonRpcClient::JsonRpcClient(asio::any_io_executor executor, const ClientOptions& options,
                             std::shared_ptr<Session> session, const ClientDefaults& defaults)
    : JsonRpcClientBase(defaults, options),
      _is_own_session(session == nullptr),
      _session(session ? std::move(session)
                       : make_own_session(std::move(executor), options, defaults, _timeout)) {}

// A foreign session stays open, because others may still be using it.
JsonRpcClient::~JsonRpcClient() {
    if (_is_own_session) {
        _session->close();
    }
}

// shared_from_this() throws std::bad_weak_ptr unless a shared_ptr owns the client.
JsonCall JsonRpcClient::operator[](std::string_view name) {
    return JsonCall(shared_from_this(), std::string(name));
}

// An own session needs no extra headers here: make_own_session has already merged the defaults
// into its settings.
asio::awaitable<HttpResponse> JsonRpcClient::_post(std::string request) {
    // Through a foreign session the two default headers go with every request.
    Headers headers = _is_own_session ? Headers{} : _defaults.default_headers;
    co_return co_await _session->post(_url, std::move(request), std::move(headers));
}

asio::awaitable<json::value> JsonRpcClient::call(std::string name, Params params) {
    // Runs when the coroutine is first resumed; from then on the client lives until the answer has
    // been handled.
    auto self = shared_from_this();
    std::string request = _request_text(name, false, std::move(params));
    HttpResponse response = co_await _post(std::move(request));
    json::value result = co_await process_response(std::move(response));
    co_return result;
}

// The body of the answer is not looked at; the HTTP status alone decides whether the notification
// failed.
asio::awaitable<void> JsonRpcClient::notify(std::string name, Params params) {
    auto self = shared_from_this();
    std::string request = _request_text(name, true, std::move(params));
    HttpResponse response = co_await _post(std::move(request));
    _check_status(response.status);
}

// With _full_response the status is not checked, so an HTTP error comes back as a value for the
// caller to inspect.
asio::awaitable<json::value> JsonRpcClient::process_response(HttpResponse response) {
    if (_full_response) {
        co_return to_json(std::move(response));
    }
    _check_status(response.status);
    co_return _result_from_body(response.body);
}

// Compares with the session's credentials, which for a foreign session need not be those in the
// client's options.
bool JsonRpcClient::check_auth(const std::optional<Auth>& auth) const {
    return auth == _session->settings().auth;
}

}  // namespace jsonrpc::asynchronous
