#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small HTTP/1.1 server with WebSocket upgrades for the test tools. It knows
// nothing of JSON-RPC: requests go to a RequestHandler, upgrades and frames to
// a WebSocketHandler. Everything runs on the one io_context thread, so the
// handlers are called one at a time and need no locks.
namespace vantic_sim {

struct HttpRequest {
    std::uint64_t connection = 0;  // numbers the TCP connections of one server, from 1
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    // The first header of that name (compared without case), or "" when absent.
    std::string_view header(std::string_view name) const;
    // The target without its query.
    std::string_view path() const;
    // User name and password of an "Authorization: Basic" header, if it holds a readable one.
    std::optional<std::pair<std::string, std::string>> basic_credentials() const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // held back this long before it is sent
    bool hang = false;                   // never sent: the connection stays silent until the peer leaves
    bool drop = false;                   // never sent: the connection is closed at once (after `delay`)
    bool close = false;                  // the connection ends after this answer (no keep-alive)
    // When set: the head goes at once, then the body a byte at a time with this pause before each.
    std::chrono::milliseconds pause_per_byte{0};
    std::function<void()> after_send;    // runs once the response has been written
};

// A plain-text answer with `status`.
HttpResponse text_response(unsigned status, std::string body);

// One accepted WebSocket connection. Sends are queued and written in order; they
// are ignored once the channel is closing or closed.
class WebSocketChannel {
public:
    virtual ~WebSocketChannel() = default;
    virtual std::uint64_t id() const = 0;  // the number of its TCP connection
    virtual bool is_open() const = 0;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string data) = 0;
    virtual void ping(std::string payload) = 0;
    // Sends a close frame with that code and reason (the closing handshake).
    virtual void close(std::uint16_t code, std::string reason) = 0;
    // Drops the TCP connection without a close frame; with `reset`, by a TCP reset.
    virtual void drop(bool reset) = 0;
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual HttpResponse handle(const HttpRequest& request) = 0;
};

class WebSocketHandler {
public:
    virtual ~WebSocketHandler() = default;
    // Decides on an upgrade request: no answer accepts it; an answer refuses it
    // (or, with `hang` set, leaves the handshake unanswered).
    virtual std::optional<HttpResponse> check_upgrade(const HttpRequest& request) = 0;
    virtual void on_open(const std::shared_ptr<WebSocketChannel>& channel, const HttpRequest& request) = 0;
    virtual void on_message(WebSocketChannel& channel, std::string data, bool text) = 0;
    // `how`: "client" (closing handshake begun by the peer), "server", "dropped",
    // or "error: " and the failure.
    virtual void on_close(WebSocketChannel& channel, const std::string& how) = 0;
};

// Server certificate (chain) and private key, PEM files.
struct TlsFiles {
    std::string certificate_file;
    std::string key_file;
};

struct ServerOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port
    // HTTPS when set; WebSocket upgrades are then served as plain requests.
    std::optional<TlsFiles> tls;
};

class HttpServer {
public:
    // `websocket` may be null: upgrade requests then go to `http` like any other.
    HttpServer(boost::asio::io_context& io, ServerOptions options, RequestHandler& http,
               WebSocketHandler* websocket = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts accepting; throws boost::system::system_error when it
    // cannot bind or read the TLS files.
    void start();
    std::uint16_t port() const;
    // Stops accepting, closes open channels with a close frame and every other
    // connection at once, then calls `stopped` when all connections have ended
    // (or after `grace`, whichever comes first).
    void stop(std::function<void()> stopped, std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    friend class Connection;
    struct Impl;
    std::shared_ptr<Impl> _impl;
};

}  // namespace vantic_sim
