#pragma once

#include "jsonrpc/asynchronous/session.hpp"
#include "jsonrpc/call.hpp"
#include "jsonrpc/client_base.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace jsonrpc::asynchronous {

class JsonRpcClient;

// A remote method of a non-blocking client; invoking it gives an operation to
// await whose result is the call's result.
class JsonCall : public JsonCallBase<JsonCall, JsonRpcClient> {
public:
    using JsonCallBase::JsonCallBase;

    boost::asio::awaitable<boost::json::value> operator()(boost::json::array args = {},
                                                          boost::json::object kwargs = {}) const;
};

// JSON-RPC over the non-blocking HTTP session, awaited on the event loop.
// Further options of an own session: "conn_timeout" and "read_timeout" in
// seconds (both default to the client's time-out), "max_response_size" in
// bytes and "verify" (a file of trusted certificates, or true or null for the
// system's); any other option is a construction failure. A foreign session is
// used as it is.
class JsonRpcClient : public JsonRpcClientBase, public std::enable_shared_from_this<JsonRpcClient> {
public:
    static const ClientDefaults& class_defaults();

    JsonRpcClient(boost::asio::any_io_executor executor, const ClientOptions& options,
                  std::shared_ptr<Session> session = nullptr,
                  const ClientDefaults& defaults = class_defaults());
    ~JsonRpcClient() override;

    std::string_view class_name() const override { return "JsonRpcClient"; }

    JsonCall operator[](std::string_view name);

    // The client must stay alive until the call has been awaited.
    boost::asio::awaitable<boost::json::value> call(std::string name, Params params = {});
    boost::asio::awaitable<void> notify(std::string name, Params params = {});
    boost::asio::awaitable<boost::json::value> process_response(HttpResponse response);

    // Whether `auth` equals the credentials of the session (absence included).
    bool check_auth(const std::optional<Auth>& auth) const;

    const std::shared_ptr<Session>& session() const { return _session; }
    bool is_own_session() const { return _is_own_session; }

private:
    boost::asio::awaitable<HttpResponse> _post(std::string request);

    bool _is_own_session;
    std::shared_ptr<Session> _session;
};

}  // namespace jsonrpc::asynchronous
