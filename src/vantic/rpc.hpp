#pragma once

#include "jsonrpc/client_base.hpp"
#include "jsonrpc/synchronous/body_sink.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantic {

class BaseExtension;

// A class of JSON-RPC clients: makes one client for the given options.
using ClientFactory = std::function<std::shared_ptr<jsonrpc::JsonRpcClientBase>(
    boost::asio::any_io_executor, const jsonrpc::ClientOptions&)>;

// The blocking jsonrpc::synchronous::JsonRpcClient.
ClientFactory blocking_client_class();
// The non-blocking jsonrpc::asynchronous::JsonRpcClient, the extension's default.
ClientFactory non_blocking_client_class();

// A remote method on one client of either class. Looking up a sub-name gives
// "name.sub" on the same client; the client lives as long as the call object.
class RpcCall {
public:
    RpcCall(std::shared_ptr<jsonrpc::JsonRpcClientBase> client, std::string name);

    RpcCall operator[](std::string_view sub_name) const;

    // Performs the call on a blocking client and returns its result.
    boost::json::value operator()(boost::json::array args = {}, boost::json::object kwargs = {}) const;
    // Performs the call on a blocking client whose response `reader` reads
    // as it arrives, and returns the result of the response it read.
    boost::json::value read(jsonrpc::synchronous::ResponseReader& reader, boost::json::array args = {},
                            boost::json::object kwargs = {}) const;
    // Performs the call on a client of either class, awaited.
    boost::asio::awaitable<boost::json::value> async_call(boost::json::array args = {},
                                                          boost::json::object kwargs = {}) const;

    const std::string& name() const { return _name; }
    const std::shared_ptr<jsonrpc::JsonRpcClientBase>& client() const { return _client; }

private:
    std::shared_ptr<jsonrpc::JsonRpcClientBase> _client;
    std::string _name;
};

// The server RPC handle: every lookup goes to the extension's current client,
// so a handle taken once keeps reaching the server after the extension has
// replaced its client; a call object taken before keeps its old client.
class RpcWrapper {
public:
    explicit RpcWrapper(BaseExtension& extension) : _extension(&extension) {}

    // The call object "Vantic.<operation>" on the extension's current client.
    RpcCall operator[](std::string_view operation) const;

private:
    BaseExtension* _extension;
};

}  // namespace vantic
