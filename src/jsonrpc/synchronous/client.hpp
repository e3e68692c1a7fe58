#pragma once

#include "jsonrpc/call.hpp"
#include "jsonrpc/client_base.hpp"
#include "jsonrpc/synchronous/session.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace jsonrpc::synchronous {

class JsonRpcClient;

// A remote method of a blocking client; invoking it performs the call and
// returns its result.
class JsonCall : public JsonCallBase<JsonCall, JsonRpcClient> {
public:
    using JsonCallBase::JsonCallBase;

    // Positional arguments or named ones, not both (ParameterError otherwise).
    boost::json::value operator()(boost::json::array args = {}, boost::json::object kwargs = {}) const;
};

// A JSON-RPC client that blocks the calling thread for each exchange. Create
// it with std::make_shared: method lookup hands out calls that share it.
//
//   auto client = std::make_shared<JsonRpcClient>(ClientOptions{.url = url, .auth = auth});
//   auto models = (*client)["Vantic"]["getModel"]({}, {{"model", "Users"}});
//
// With full_response set, calls return to_json(HttpResponse) of the raw answer.
class JsonRpcClient : public JsonRpcClientBase, public std::enable_shared_from_this<JsonRpcClient> {
public:
    static const ClientDefaults& class_defaults();

    // Without `session` the client makes its own from the options' headers,
    // auth and further settings ("verify", "max_response_size"); a given
    // (foreign) session is used as it is, and the options' headers, auth and
    // settings are not applied to it.
    explicit JsonRpcClient(const ClientOptions& options, std::shared_ptr<Session> session = nullptr);

    std::string_view class_name() const override { return "JsonRpcClient"; }

    JsonCall operator[](std::string_view name);

    boost::json::value call(std::string_view name, Params params = {});
    void notify(std::string_view name, Params params = {});
    boost::json::value process_response(HttpResponse response) const;
    // Performs a call whose response body goes to `sink` as it arrives, for a
    // caller that reads a large response itself (see _result_of). Throws as
    // call() does when the exchange fails or answers with an error status.
    void call_streamed(std::string_view name, BodySink& sink, Params params = {});
    // Performs a call whose response body `reader` reads as it arrives, and
    // returns the result of the response it read; fails as call() does.
    boost::json::value call_read(std::string_view name, ResponseReader& reader, Params params = {});

    // Whether `auth` (or its absence) equals the credentials of the session.
    bool check_auth(const std::optional<Auth>& auth) const;

    const std::shared_ptr<Session>& session() const { return _session; }
    bool is_own_session() const { return _is_own_session; }

protected:
    // For derived client classes with defaults of their own.
    JsonRpcClient(const ClientDefaults& defaults, const ClientOptions& options,
                  std::shared_ptr<Session> session);

private:
    HttpResponse _post(std::string_view name, bool notification, Params params, BodySink* sink = nullptr);

    std::shared_ptr<Session> _session;
    bool _is_own_session;
};

}  // namespace jsonrpc::synchronous
