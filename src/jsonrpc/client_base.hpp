#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jsonrpc {

// (user name, password) for HTTP Basic authentication.
using Auth = std::pair<std::string, std::string>;

// HTTP header fields in the order they are sent; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets `name` to `value`: replaces the first field of that name (any case) in
// place, or appends the field when there is none.
void set_header(Headers& headers, std::string_view name, std::string value);

// The value of the first field called `name` (any case), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The parameters of one call: positional when `args` is not empty, named otherwise.
// The request is built in their storage, so that they move into it uncopied.
struct Params {
    boost::json::array args{};
    boost::json::object kwargs{};
    // Named parameters as the text of one JSON object, for a caller that writes
    // a large object straight to text. It stands alone: together with args,
    // kwargs or the client's base data it is a ParameterError.
    std::string kwargs_text{};
};

// The largest answer a session takes unless its settings say otherwise. A
// management server's largest model is far smaller; an answer of this size
// parsed would already take most of a machine's memory.
inline constexpr std::uint64_t default_max_response_size = std::uint64_t{4} << 30;

// The "max_response_size" setting of a session: a positive whole number of
// bytes, or null for the default. Throws std::invalid_argument otherwise.
std::uint64_t max_response_size_setting(const boost::json::value& setting);

// What a client is made with. Empty version and zero timeout stand for the
// client class's defaults; `further` holds transport settings such as
// {"verify": "/path/ca.pem"} or {"max_response_size": 268435456}.
struct ClientOptions {
    std::string url{};
    std::string version{};
    double timeout = 0;  // seconds
    bool full_response = false;
    Headers headers{};
    boost::json::object data{};  // base named parameters of every call
    std::optional<Auth> auth{};
    boost::json::object further{};
};

// The class-wide defaults of a client class. A derived client class passes its
// own set to the base; a client never changes them.
struct ClientDefaults {
    std::string separator = ".";
    std::string default_version = "2.0";
    double default_timeout = 30;  // seconds
    Headers default_headers = {
        {"Content-type", "application/json-rpc"},
        {"Accept", "application/json-rpc, application/json, text/*; q=0.5"},
    };
};

// An HTTP answer as a transport received it.
struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

// The raw response as a call returns it when full_response is set:
// {"status": 200, "headers": {"content-type": "..."}, "body": "..."}; header
// names are lower-cased and repeated fields joined with ", ".
boost::json::value to_json(HttpResponse response);

// The transport-independent part of a JSON-RPC client: identifiers, parameters,
// request objects and the reading of response bodies.
class JsonRpcClientBase {
public:
    static const ClientDefaults& class_defaults();

    virtual ~JsonRpcClientBase() = default;

    // The class name followed by the URL in parentheses (a password in the URL is masked).
    std::string to_string() const;
    virtual std::string_view class_name() const { return "JsonRpcClientBase"; }

    const ClientDefaults& defaults() const { return _defaults; }
    const std::string& separator() const { return _defaults.separator; }
    const std::string& url() const { return _url; }
    const std::string& version() const { return _version; }
    double timeout() const { return _timeout; }
    bool full_response() const { return _full_response; }
    const boost::json::object& data() const { return _data; }

    // A fresh call identifier: a random UUID version 4 as 32 lowercase hex digits.
    std::string _makeid() const;
    // The "params" member: the args array, or the base data merged with kwargs.
    // Throws ParameterError for args together with a non-empty merged map.
    boost::json::value _get_params(Params params) const;
    boost::json::object _build_data(std::string_view method, bool notification, Params params) const;
    boost::json::object _build_call_data(std::string_view method, Params params) const;
    boost::json::object _build_notification_data(std::string_view method, Params params) const;
    // The text of the request _build_data makes, as boost::json::serialize
    // writes it; with kwargs_text, that text stands as "params".
    std::string _request_text(std::string_view method, bool notification, Params params) const;

    // Reads the body of a successful call response: raises the error response
    // as a JsonRpcError, otherwise returns "result" (null when missing). The
    // result lives in an arena of the response's own; a part of it copied
    // without other storage keeps the whole arena.
    // Throws TransportError for a body that is not JSON or not a response object.
    boost::json::value _result_from_body(std::string_view body) const;
    // The same for a response parsed by the caller, with the options of
    // response_parse_options(); a failed parse goes to _fail_decoding.
    boost::json::value _result_of(boost::json::value parsed) const;
    [[noreturn]] void _fail_decoding(const boost::system::error_code& ec) const;
    // How response bodies are parsed: nested far deeper than Boost.JSON's
    // default limit of 32, as the management server's models are.
    static boost::json::parse_options response_parse_options();
    // Throws TransportError (http_status) for a 4xx or 5xx status.
    void _check_status(int status) const;
    // The URL as it may appear in texts: without a password.
    std::string _display_url() const;

protected:
    // `defaults` are those of the concrete client class.
    JsonRpcClientBase(const ClientDefaults& defaults, const ClientOptions& options);

    ClientDefaults _defaults;
    std::string _url;
    std::string _version;
    double _timeout;
    bool _full_response;
    boost::json::object _data;
};

// The URL with any password of its user information masked ("rpc:***@"), for
// texts. The password is found in the text as written, so that one in an
// address without a scheme or in one that no URL parser accepts is hidden too;
// with "@" in a path, more than the password may be masked.
std::string redact_url(std::string_view url);

// The password of the URL's user information as written, if it has one.
std::optional<std::string_view> url_password(std::string_view url);

// The URL without its user information ("rpc:secret@", or a user name alone),
// for a header that names the address; read as url_password reads it, so with
// "@" in a path more than the user information goes.
std::string url_without_userinfo(std::string_view url);

}  // namespace jsonrpc
