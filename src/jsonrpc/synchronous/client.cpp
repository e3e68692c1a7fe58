/*
 * Sends remote calls as blocking HTTP exchanges through a Session, made here or handed in. Calls
 * and notifications meet in _post, which builds the request text and posts it. The answer is then
 * held whole and decoded by process_response, or passed piece by piece to a sink, leaving the
 * status to check.
 */
#include "jsonrpc/synchronous/client.hpp"

#include <utility>

namespace jsonrpc::synchronous {

boost::json::value JsonCall::operator()(boost::json::array args, boost::json::object kwargs) const {
    return _client->call(_name, Params{std::move(args), std::move(kwargs)});
}

const ClientDefaults& JsonRpcClient::class_defaults() { return JsonRpcClientBase::class_defaults(); }

JsonRpcClient::JsonRpcClient(const ClientOptions& options, std::shared_ptr<Session> session)
    : JsonRpcClient(class_defaults(), options, std::move(session)) {}

// _is_own_session reads the member _session, not the moved-from parameter, so _session must stay
// declared before it.
JsonRpcClient::JsonRpcClient(const ClientDefaults& defaults, const ClientOptions& options,
                             std::shared_ptr<Session> session)
    : JsonRpcClientBase(defaults, options),
      _session(std::move(session)),
      _is_own_session(_session == nullptr) {
    if (!_is_own_session) return;
    _session = std::make_shared<Session>();
    for (const auto& [name, value] : _defaults.default_headers) set_header(_session->headers, name, value);
    for (const auto& [name, value] : options.headers) set_header(_session->headers, name, value);
    _session->auth = options.auth;
    _session->apply_settings(options.further);
}

// The client must be owned by a shared_ptr, or shared_from_this throws std::bad_weak_ptr.
JsonCall JsonRpcClient::operator[](std::string_view name) {
    return JsonCall(shared_from_this(), std::string(name));
}

HttpResponse JsonRpcClient::_post(std::string_view name, bool notification, Params params, BodySink* sink) {
    std::string request = _request_text(name, notification, std::move(params));
    static const Headers no_headers;
    // An own session already sends the defaults; a foreign one gets them per request.
    const Headers& request_headers = _is_own_session ? no_headers : _defaults.default_headers;
    return _session->post(_url, request, request_headers, _timeout, sink);
}

boost::json::value JsonRpcClient::call(std::string_view name, Params params) {
    return process_response(_post(name, false, std::move(params)));
}

// The status is checked after the exchange, so the sink may already hold the body of an error
// answer when this throws.
void JsonRpcClient::call_streamed(std::string_view name, BodySink& sink, Params params) {
    _check_status(_post(name, false, std::move(params), &sink).status);
}

boost::json::value JsonRpcClient::call_read(std::string_view name, ResponseReader& reader, Params params) {
    // Throws on a failed exchange or an error status, so finish is not reached then.
    call_streamed(name, reader, std::move(params));
    boost::system::error_code ec;
    boost::json::value response = reader.finish(ec);
    if (ec) _fail_decoding(ec);
    return _result_of(std::move(response));
}

void JsonRpcClient::notify(std::string_view name, Params params) {
    _check_status(_post(name, true, std::move(params)).status);
}

boost::json::value JsonRpcClient::process_response(HttpResponse response) const {
    // Returns before the status check: a 500 answer comes back as data instead of throwing.
    if (_full_response) return to_json(std::move(response));
    _check_status(response.status);
    return _result_from_body(response.body);
}

// Two absent credentials are equal; absent differs from an empty name and password.
bool JsonRpcClient::check_auth(const std::optional<Auth>& auth) const { return auth == _session->auth; }

}  // namespace jsonrpc::synchronous
