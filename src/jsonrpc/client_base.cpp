/*
 * Turns a method name and parameters into JSON-RPC request text, and a response body back into a
 * result or an exception. On the way out, _request_text serializes what _build_data assembles from
 * _get_params and _makeid, splicing in ready-made parameter text when the caller supplies it. On
 * the way back, _result_from_body parses and screens the body, then _result_of either raises the
 * error it carries or hands over the result. The client's members are set in the constructor and
 * only read by the methods here, all of which are const or static. Free helpers treat header names
 * without regard to case and find or hide the password in a URL, so that error texts show only the
 * masked address.
 */
#include "jsonrpc/client_base.hpp"

#include "jsonrpc/errors.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace jsonrpc {

namespace {

// Folds only the ASCII letters A to Z, so the outcome does not depend on the process locale; bytes
// outside that range must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}


// Accepts a code in whichever numeric form the parser chose, provided it is whole and fits an int:
// -32601 and -32601.0 both give -32601, while 1.5, 2147483648 and the string "-32601" give
// nullopt. The range is tested before each cast because converting an out-of-range double to int
// is undefined behaviour.
std::optional<int> integral_code(const boost::json::value& code) {
    constexpr auto min = std::numeric_limits<int>::min();
    constexpr auto max = std::numeric_limits<int>::max();
    if (auto* i = code.if_int64(); i && *i >= min && *i <= max) return static_cast<int>(*i);
    if (auto* u = code.if_uint64(); u && *u <= static_cast<std::uint64_t>(max)) return static_cast<int>(*u);
    if (auto* d = code.if_double(); d && std::trunc(*d) == *d && *d >= min && *d <= max) {
        return static_cast<int>(*d);
    }
    return std::nullopt;
}

}  // namespace

void set_header(Headers& headers, std::string_view name, std::string value) {
    for (auto& [existing, existing_value] : headers) {
        if (iequals(existing, name)) {
            existing_value = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [existing, value] : headers) {
        if (iequals(existing, name)) return value;
    }
    return std::nullopt;
}

boost::json::value to_json(HttpResponse response) {
    boost::json::object headers;
    for (const auto& [name, value] : response.headers) {
        auto key = lowercase(name);
        // Keys are lower-cased before the lookup, so fields "Via: a" and "via: b" end up as one
        // member "via" with the value "a, b". Only strings are ever put into this object, which is
        // why as_string may be used on a member found.
        if (auto* existing = headers.if_contains(key)) {
            auto& joined = existing->as_string();
            joined.append(", ");
            joined.append(value);
        } else {
            headers.emplace(key, value);
        }
    }
    return boost::json::object{
        {"status", response.status},
        {"headers", std::move(headers)},
        {"body", std::move(response.body)},
    };
}

std::optional<std::string_view> url_password(std::string_view url) {
    // The user information ends at the last "@": a password may hold any
    // character, "/", "?", "#" and "@" included, when it was not encoded.
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    // The search stops at the "@", so a "://" further on, in a path or query, is not mistaken for
    // the scheme. Without a scheme the user information starts at the first character.
    const std::size_t scheme_end = url.substr(0, at).find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t colon = url.substr(0, at).find(':', start);
    if (colon == std::string_view::npos) return std::nullopt;
    return url.substr(colon + 1, at - colon - 1);
}

std::string url_without_userinfo(std::string_view url) {
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const std::size_t scheme_end = url.substr(0, at).find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::string address(url.substr(0, start));
    address += url.substr(at + 1);
    return address;
}

std::string redact_url(std::string_view url) {
    const std::optional<std::string_view> password = url_password(url);
    if (!password) return std::string(url);
    // The password is a view into `url`, so the pointer difference is its offset. Searching for
    // the password's text instead could hit an earlier occurrence, such as an identical user name.
    const std::size_t start = static_cast<std::size_t>(password->data() - url.data());
    std::string masked(url.substr(0, start));
    masked += "***";
    masked += url.substr(start + password->size());
    return masked;
}

const ClientDefaults& JsonRpcClientBase::class_defaults() {
    static const ClientDefaults defaults;
    return defaults;
}

// An empty version or a timeout of exactly 0 selects the default; any other timeout is kept as
// given. The defaults are copied into the client, so the caller's object need not outlive it.
JsonRpcClientBase::JsonRpcClientBase(const ClientDefaults& defaults, const ClientOptions& options)
    : _defaults(defaults),
      _url(options.url),
      _version(options.version.empty() ? defaults.default_version : options.version),
      _timeout(options.timeout == 0 ? defaults.default_timeout : options.timeout),
      _full_response(options.full_response),
      _data(options.data) {}

std::string JsonRpcClientBase::to_string() const {
    return fmt::format("{}({})", class_name(), _display_url());
}

std::string JsonRpcClientBase::_display_url() const { return redact_url(_url); }

std::string JsonRpcClientBase::_makeid() const {
    std::array<unsigned char, 16> bytes{};
    // Failure must throw: going on with the zeroed array would give every call the same
    // identifier.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("cannot make a call identifier: no random bytes available");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half of each byte comes first, so 0x4f is written as "4f".
        id[2 * i] = digits[bytes[i] >> 4];
        id[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return id;
}

// Positional parameters exclude named ones, and non-empty base data counts as named. Otherwise the
// call's own parameters override the base data: {"a":1,"b":2} merged with {"b":3} gives
// {"a":1,"b":3}. With nothing given at all the result is an empty object, which _request_text
// relies on.
boost::json::value JsonRpcClientBase::_get_params(Params params) const {
    if (!params.args.empty()) {
        if (!_data.empty() || !params.kwargs.empty()) throw ParameterError();
        return std::move(params.args);
    }
    // A deep copy of the base data, in the storage of the parameters, so that
    // they move into it however large they are.
    boost::json::object merged(_data, params.kwargs.storage());
    for (auto& member : params.kwargs) {
        merged[member.key()] = std::move(member.value());
    }
    return merged;
}

boost::json::object JsonRpcClientBase::_build_data(std::string_view method, bool notification,
                                                   Params params) const {
    // In the storage of the parameters, which then move in instead of being copied.
    boost::json::object request(params.args.empty() ? params.kwargs.storage() : params.args.storage());
    // Four is the most members a request has: jsonrpc, method, params and id.
    request.reserve(4);
    request.emplace("jsonrpc", _version);
    request.emplace("method", method);
    // The parameters must come after the version and method and before the id, since _request_text
    // looks for them by their leading comma and takes the first match.
    request.emplace("params", _get_params(std::move(params)));
    // A notification carries no "id", except under version "1.0", where it is present and null.
    if (!notification) {
        request.emplace("id", _makeid());
    } else if (_version == "1.0") {
        request.emplace("id", nullptr);
    }
    return request;
}

std::string JsonRpcClientBase::_request_text(std::string_view method, bool notification, Params params) const {
    if (params.kwargs_text.empty()) return boost::json::serialize(_build_data(method, notification, std::move(params)));
    // This check also guarantees that the base data is empty, so the request built below really
    // has {} as its parameters.
    if (!params.args.empty() || !params.kwargs.empty() || !_data.empty()) throw ParameterError();
    // The request with empty parameters, and the text in their place. The
    // members before "params" are texts, in which a quote is always escaped,
    // so the first unescaped `,"params":{}` is the member itself.
    std::string request = boost::json::serialize(_build_data(method, notification, {}));
    constexpr std::string_view empty_params = ",\"params\":{}";
    const std::size_t at = request.find(empty_params);
    if (at == std::string::npos) throw std::logic_error("a request without its parameters");
    // The pattern is 12 characters long, so the replacement starts at its 10th offset and covers
    // just the two braces. The text goes in as it stands, without being parsed, so it has to be
    // one complete JSON object.
    request.replace(at + empty_params.size() - 2, 2, params.kwargs_text);
    return request;
}

boost::json::object JsonRpcClientBase::_build_call_data(std::string_view method, Params params) const {
    return _build_data(method, false, std::move(params));
}

boost::json::object JsonRpcClientBase::_build_notification_data(std::string_view method,
                                                                Params params) const {
    return _build_data(method, true, std::move(params));
}

// A whole number may be held as signed or unsigned, so both forms are tried. Zero, negative
// numbers, doubles such as 1e9 and strings all throw.
std::uint64_t max_response_size_setting(const boost::json::value& setting) {
    if (setting.is_null()) return default_max_response_size;
    if (setting.is_uint64() && setting.get_uint64() > 0) return setting.get_uint64();
    if (setting.is_int64() && setting.get_int64() > 0) return static_cast<std::uint64_t>(setting.get_int64());
    throw std::invalid_argument("\"max_response_size\" must be a positive number of bytes");
}

void JsonRpcClientBase::_check_status(int status) const {
    if (status >= 400 && status <= 599) {
        // A refusal of the credentials says so: it is the most common cause.
        const char* refused = (status == 401 || status == 403) ? " (the server refused the credentials)" : "";
        throw TransportError(TransportError::Kind::http_status,
                             fmt::format("HTTP status {} from {}{}", status, _display_url(), refused),
                             status);
    }
}

namespace {

// Searches depth first and stops at the first infinite or NaN double. It recurses once per nesting
// level, so for a parsed response max_depth bounds the stack it uses.
bool has_unbounded_number(const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::double_: return !std::isfinite(value.get_double());
    case boost::json::kind::array:
        for (const auto& item : value.get_array()) {
            if (has_unbounded_number(item)) return true;
        }
        return false;
    case boost::json::kind::object:
        for (const auto& member : value.get_object()) {
            if (has_unbounded_number(member.value())) return true;
        }
        return false;
    default: return false;
    }
}

}  // namespace

boost::json::parse_options JsonRpcClientBase::response_parse_options() {
    boost::json::parse_options options;
    options.max_depth = 1000;
    return options;
}

void JsonRpcClientBase::_fail_decoding(const boost::system::error_code& ec) const {
    throw TransportError(TransportError::Kind::decoding,
                         fmt::format("cannot decode the response from {}: {}", _display_url(), ec.message()));
}

boost::json::value JsonRpcClientBase::_result_from_body(std::string_view body) const {
    boost::system::error_code ec;
    // Each response is built in an arena of its own: the rows of a large model
    // cost no allocation per value, lie close together, and are given back at
    // once when the last part of the result is gone.
    boost::json::value parsed = boost::json::parse(
        body, ec, boost::json::make_shared_resource<boost::json::monotonic_resource>(), response_parse_options());
    // Must come before the checks below: a failed parse leaves a null value, which _result_of
    // would report as a malformed response instead of a decoding failure.
    if (ec) _fail_decoding(ec);
    if (has_unbounded_number(parsed)) {
        // 1e400 reads as Infinity and 0e400 as NaN, which no JSON text can
        // carry on: nothing of such an answer is taken.
        throw TransportError(TransportError::Kind::decoding,
                             fmt::format("cannot decode the response from {}: a number beyond the range of a double",
                                         _display_url()));
    }
    return _result_of(std::move(parsed));
}

// An "error" member takes precedence over "result". Parts are moved out of `parsed`, and each
// keeps a share of the memory it was parsed into, so it stays valid after `parsed` is gone.
boost::json::value JsonRpcClientBase::_result_of(boost::json::value parsed) const {
    auto malformed = [this](std::string_view what) {
        return TransportError(TransportError::Kind::malformed_response,
                              fmt::format("malformed JSON-RPC response from {}: {}", _display_url(), what));
    };
    auto* response = parsed.if_object();
    if (!response) throw malformed("not a JSON object");

    if (auto* error_member = response->if_contains("error")) {
        auto* error = error_member->if_object();
        if (!error) throw malformed("\"error\" is not an object");
        auto* code_member = error->if_contains("code");
        auto code = code_member ? integral_code(*code_member) : std::nullopt;
        if (!code) throw malformed("the error object has no integral \"code\"");

        std::optional<std::string> msg;
        // A null message counts as absent, and one that is not a string is kept as its JSON text:
        // {"a":1} becomes the message {"a":1}.
        if (auto* message = error->if_contains("message"); message && !message->is_null()) {
            msg =
                message->is_string() ? std::string(message->get_string()) : boost::json::serialize(*message);
        }
        std::optional<boost::json::value> data;
        // A "data" member that is null is still passed on as a null value, distinct from no data
        // at all.
        if (auto* data_member = error->if_contains("data")) data = std::move(*data_member);
        // This never returns, so the result below is reached only when the response has no "error"
        // member.
        raise_jsonrpc_error(*code, std::move(msg), std::move(data));
    }

    if (auto* result = response->if_contains("result")) return std::move(*result);
    return nullptr;
}

}  // namespace jsonrpc
