#pragma once

#include "jsonrpc/client_base.hpp"
#include "vantic/rpc.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jsonrpc::asynchronous {
class WebSocket;
}

namespace vantic {

// The base of programs that extend the management server: its address, the
// extension's name, version and credentials, the observed models, the RPC
// client for the server, and the notification session.
class BaseExtension {
public:
    // The models observed when none are given.
    static const std::vector<std::string>& default_models();

    // Creates the first RPC client; nothing is sent to the server. Without a
    // client class the non-blocking client is used; `jsonrpc_client_options`
    // (headers, time-out, further settings) go to every client created, with the
    // RPC address and `auth` filled in.
    BaseExtension(boost::asio::any_io_executor executor, std::string hostaddr, std::string name,
                  std::string version, std::optional<jsonrpc::Auth> auth = std::nullopt,
                  std::vector<std::string> models = {}, ClientFactory jsonrpc_client_class = {},
                  jsonrpc::ClientOptions jsonrpc_client_options = {});
    virtual ~BaseExtension();
    BaseExtension(const BaseExtension&) = delete;
    BaseExtension& operator=(const BaseExtension&) = delete;

    // The server's address plus "/rpc", and with "http" turned into "ws" plus
    // "/ws". An address without a scheme is read as "http://" plus the address;
    // a trailing "/" of the address is dropped first.
    std::string rpc_address() const;
    std::string websocket_address() const;

    // The call object "Vantic" on the current client.
    RpcCall rpc() const;
    // The server RPC handle.
    RpcWrapper get_rpc();

    // Hooks; the base versions do nothing.
    virtual boost::asio::awaitable<void> on_model_changed(std::string model, boost::json::array params);
    virtual boost::asio::awaitable<void> on_host_address_changed(std::string hostaddr);
    virtual boost::asio::awaitable<void> on_about_to_quit();
    // The channel is open and both registrations are sent; again after every
    // reconnection to a new host address.
    virtual boost::asio::awaitable<void> on_registered();

    // Runs the notification session until the server quits, closes the channel
    // or the channel fails ("ERROR: ..." on standard output). Follows host-address
    // changes. When cancelled while listening it unregisters first, then ends
    // with the cancellation (asio::error::operation_aborted).
    boost::asio::awaitable<void> process_notifications();

    // Runs process_notifications on `loop` until it ends; an interrupt from the
    // terminal cancels it. Failures other than the cancellation pass on.
    void run(boost::asio::io_context& loop);

    // Runs as soon as the session sees its end coming (the quit announcement,
    // the channel closed or failing, a frame that breaks the protocol), before
    // it unregisters and closes; not for a change of host address.
    void when_ending(std::function<void()> handler) { _ending_handler = std::move(handler); }
    // Whether the end of the session waits unread on the channel (the quit
    // announcement, the server's close): for code that holds the event loop
    // and cannot read. False while the session is not listening.
    bool end_waiting_unread() const;

    const std::string& hostaddr() const { return _hostaddr; }
    const std::string& name() const { return _name; }
    const std::string& version() const { return _version; }
    const std::vector<std::string>& models() const { return _models; }

protected:
    std::shared_ptr<jsonrpc::JsonRpcClientBase> _create_rpc() const;
    // Sends both registrations, then runs on_registered.
    boost::asio::awaitable<void> _register(jsonrpc::asynchronous::WebSocket& websocket);
    boost::asio::awaitable<void> _unregister(jsonrpc::asynchronous::WebSocket& websocket);

    boost::asio::any_io_executor _executor;
    std::string _hostaddr;
    std::string _name;
    std::string _version;
    std::optional<jsonrpc::Auth> _auth;
    std::vector<std::string> _models;
    ClientFactory _jsonrpc_client_class;
    jsonrpc::ClientOptions _jsonrpc_client_options;
    std::shared_ptr<jsonrpc::JsonRpcClientBase> _rpc;

    // Bounds connecting and the opening handshake of the channel.
    std::chrono::milliseconds _handshake_timeout{std::chrono::seconds(10)};
    // A channel that stays silent this long, keep-alive pings unanswered, fails.
    std::chrono::milliseconds _keepalive_timeout{std::chrono::seconds(40)};

private:
    // One channel from connecting to closing; true when the host address changed.
    boost::asio::awaitable<bool> _session();

    std::function<void()> _ending_handler;
    // The channel of the session while it listens.
    std::shared_ptr<jsonrpc::asynchronous::WebSocket> _listening;
};

}  // namespace vantic
