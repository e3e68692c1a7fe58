#include "vantic/rpc.hpp"

#include "jsonrpc/asynchronous/client.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "vantic/extension.hpp"

#include <stdexcept>

namespace vantic {

namespace json = boost::json;

ClientFactory blocking_client_class() {
    return [](boost::asio::any_io_executor, const jsonrpc::ClientOptions& options) {
        return std::make_shared<jsonrpc::synchronous::JsonRpcClient>(options);
    };
}

ClientFactory non_blocking_client_class() {
    return [](boost::asio::any_io_executor executor, const jsonrpc::ClientOptions& options) {
        return std::make_shared<jsonrpc::asynchronous::JsonRpcClient>(std::move(executor), options);
    };
}

RpcCall::RpcCall(std::shared_ptr<jsonrpc::JsonRpcClientBase> client, std::string name)
    : _client(std::move(client)), _name(std::move(name)) {}

RpcCall RpcCall::operator[](std::string_view sub_name) const {
    std::string name = _name;
    name += _client->separator();
    name += sub_name;
    return RpcCall(_client, std::move(name));
}

json::value RpcCall::operator()(json::array args, json::object kwargs) const {
    auto* blocking = dynamic_cast<jsonrpc::synchronous::JsonRpcClient*>(_client.get());
    if (blocking == nullptr) {
        throw std::logic_error("a non-blocking client's call must be awaited: " + _name);
    }
    return blocking->call(_name, jsonrpc::Params{std::move(args), std::move(kwargs)});
}

json::value RpcCall::read(jsonrpc::synchronous::ResponseReader& reader, json::array args,
                          json::object kwargs) const {
    auto* blocking = dynamic_cast<jsonrpc::synchronous::JsonRpcClient*>(_client.get());
    if (blocking == nullptr) {
        throw std::logic_error("a non-blocking client's call must be awaited: " + _name);
    }
    return blocking->call_read(_name, reader, jsonrpc::Params{std::move(args), std::move(kwargs)});
}

namespace {

// Parameters by value: the awaitable starts only when awaited.
boost::asio::awaitable<json::value> perform(std::shared_ptr<jsonrpc::JsonRpcClientBase> client,
                                            std::string name, jsonrpc::Params params) {
    if (auto* blocking = dynamic_cast<jsonrpc::synchronous::JsonRpcClient*>(client.get())) {
        co_return blocking->call(name, std::move(params));
    }
    auto* non_blocking = dynamic_cast<jsonrpc::asynchronous::JsonRpcClient*>(client.get());
    if (non_blocking == nullptr) {
        throw std::logic_error("unknown client class for " + name);
    }
    auto call = non_blocking->call(std::move(name), std::move(params));
    co_return co_await std::move(call);
}

}  // namespace

boost::asio::awaitable<json::value> RpcCall::async_call(json::array args, json::object kwargs) const {
    return perform(_client, _name, jsonrpc::Params{std::move(args), std::move(kwargs)});
}

RpcCall RpcWrapper::operator[](std::string_view operation) const { return _extension->rpc()[operation]; }

}  // namespace vantic
