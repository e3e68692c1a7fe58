#include "vantic-sim/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <iostream>
#include <map>
#include <strings.h>

namespace vantic_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t body_limit = 64 * 1024 * 1024;

HttpResponse failure_response(const std::exception& failure) {
    HttpResponse response;
    response.status = 500;
    response.content_type = "text/plain";
    response.body = failure.what();
    return response;
}

HttpRequest describe(const http::request<http::string_body>& request, std::uint64_t connection) {
    HttpRequest info;
    info.connection = connection;
    info.method = std::string(request.method_string());
    info.target = std::string(request.target());
    for (const auto& field : request) info.headers.emplace_back(field.name_string(), field.value());
    info.body = request.body();
    return info;
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return {};
}

std::string_view HttpRequest::path() const {
    std::string_view whole = target;
    return whole.substr(0, whole.find('?'));
}

class Connection;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& io, ServerOptions options, RequestHandler& http, WebSocketHandler* websocket)
        : io(io), options(std::move(options)), http(http), websocket(websocket), acceptor(io) {}

    asio::awaitable<void> accept_loop();

    asio::io_context& io;
    ServerOptions options;
    RequestHandler& http;
    WebSocketHandler* websocket;
    tcp::acceptor acceptor;
    std::uint64_t next_connection = 1;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
    bool stopping = false;
};

// One TCP connection: HTTP requests one after another, possibly upgraded to a
// WebSocket, which it then serves as a channel until either side ends it.
class Connection : public WebSocketChannel, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::uint64_t id)
        : _server(std::move(server)), _stream(std::move(socket)), _timer(_server->io), _id(id) {}

    asio::awaitable<void> run();
    void shutdown();

    std::uint64_t id() const override { return _id; }
    bool is_open() const override { return _open; }
    void send_text(std::string text) override { enqueue({Kind::text, std::move(text), 0}); }
    void send_binary(std::string data) override { enqueue({Kind::binary, std::move(data), 0}); }
    void ping(std::string payload) override { enqueue({Kind::ping, std::move(payload), 0}); }
    void close(std::uint16_t code, std::string reason) override { enqueue({Kind::close, std::move(reason), code}); }
    void drop(bool reset) override;

private:
    enum class Kind { text, binary, ping, close };
    struct Outgoing {
        Kind kind;
        std::string data;
        std::uint16_t code;
    };

    asio::awaitable<bool> respond(HttpResponse response, bool keep_alive, unsigned version);
    asio::awaitable<void> hang();
    asio::awaitable<void> run_websocket(http::request<http::string_body> request, const HttpRequest& info);
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
    void enqueue(Outgoing outgoing);
    tcp::socket& socket() { return _ws ? beast::get_lowest_layer(*_ws).socket() : _stream.socket(); }

    std::shared_ptr<HttpServer::Impl> _server;
    beast::tcp_stream _stream;
    std::optional<websocket::stream<beast::tcp_stream>> _ws;
    asio::steady_timer _timer;
    std::uint64_t _id;
    std::deque<Outgoing> _queue;
    bool _open = false;
    bool _writing = false;
    bool _closing = false;
    bool _close_sent = false;
    bool _dropped = false;
    bool _stopping = false;
};

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(body_limit);
        auto [ec, size] = co_await http::async_read(_stream, buffer, parser, use_tuple);
        if (ec) break;
        auto request = parser.release();
        const auto info = describe(request, _id);

        if (_server->websocket && websocket::is_upgrade(request)) {
            std::optional<HttpResponse> refusal;
            try {
                refusal = _server->websocket->check_upgrade(info);
            } catch (const std::exception& failure) {
                refusal = failure_response(failure);
            }
            if (!refusal)
                co_await run_websocket(std::move(request), info);
            else if (refusal->hang)
                co_await hang();
            else
                co_await respond(std::move(*refusal), false, request.version());
            break;
        }

        HttpResponse response;
        try {
            response = _server->http.handle(info);
        } catch (const std::exception& failure) {
            std::cerr << "request handler failed: " << failure.what() << std::endl;
            response = failure_response(failure);
        }
        if (response.hang) {
            co_await hang();
            break;
        }
        const bool keep_alive = request.keep_alive() && !_server->stopping;
        if (!co_await respond(std::move(response), keep_alive, request.version()) || !keep_alive) break;
    }
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    _server->connections.erase(_id);
}

asio::awaitable<bool> Connection::respond(HttpResponse response, bool keep_alive, unsigned version) {
    if (response.delay.count() > 0) {
        _timer.expires_after(response.delay);
        auto [ec] = co_await _timer.async_wait(use_tuple);
        if (ec || _stopping) co_return false;
    }
    http::response<http::string_body> message{static_cast<http::status>(response.status), version};
    message.set(http::field::server, "vantic-sim");
    if (!response.body.empty()) message.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    auto [ec, size] = co_await http::async_write(_stream, message, use_tuple);
    if (ec) co_return false;
    if (response.after_send) response.after_send();
    co_return true;
}

asio::awaitable<void> Connection::hang() {
    // Read and discard until the peer gives up or the server stops.
    std::array<char, 512> scratch;
    for (;;) {
        auto [ec, size] = co_await _stream.socket().async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> Connection::run_websocket(http::request<http::string_body> request, const HttpRequest& info) {
    _stream.expires_never();
    _ws.emplace(std::move(_stream));
    _ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    _ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "vantic-sim"); }));
    _ws->read_message_max(body_limit);
    if (auto [ec] = co_await _ws->async_accept(request, use_tuple); ec) co_return;
    _open = true;
    auto& handler = *_server->websocket;
    try {
        handler.on_open(shared_from_this(), info);
    } catch (const std::exception& failure) {
        std::cerr << "websocket handler failed: " << failure.what() << std::endl;
    }

    beast::flat_buffer buffer;
    std::string how;
    for (;;) {
        auto [ec, size] = co_await _ws->async_read(buffer, use_tuple);
        if (ec) {
            if (_dropped)
                how = "dropped";
            else if (ec == websocket::error::closed)
                how = _close_sent ? "server" : "client";
            else
                how = "error: " + ec.message();
            break;
        }
        const bool text = _ws->got_text();
        auto data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        try {
            handler.on_message(*this, std::move(data), text);
        } catch (const std::exception& failure) {
            std::cerr << "websocket handler failed: " << failure.what() << std::endl;
        }
    }
    _open = false;
    _queue.clear();
    try {
        handler.on_close(*this, how);
    } catch (const std::exception& failure) {
        std::cerr << "websocket handler failed: " << failure.what() << std::endl;
    }
}

void Connection::enqueue(Outgoing outgoing) {
    if (!_open || _closing) return;
    if (outgoing.kind == Kind::close) _closing = true;
    _queue.push_back(std::move(outgoing));
    if (!_writing) {
        _writing = true;
        asio::co_spawn(_server->io, write_loop(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> Connection::write_loop([[maybe_unused]] std::shared_ptr<Connection> self) {
    while (!_queue.empty() && _open) {
        auto item = std::move(_queue.front());
        _queue.pop_front();
        boost::system::error_code ec;
        switch (item.kind) {
        case Kind::text:
        case Kind::binary: {
            _ws->text(item.kind == Kind::text);
            auto [error, size] = co_await _ws->async_write(asio::buffer(item.data), use_tuple);
            ec = error;
            break;
        }
        case Kind::ping: {
            websocket::ping_data payload(item.data.data(), std::min<std::size_t>(item.data.size(), 125));
            std::tie(ec) = co_await _ws->async_ping(payload, use_tuple);
            break;
        }
        case Kind::close:
            _close_sent = true;
            std::tie(ec) = co_await _ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(item.code), item.data), use_tuple);
            break;
        }
        if (ec) {
            _queue.clear();
            break;
        }
    }
    _writing = false;
}

void Connection::drop(bool reset) {
    if (!_ws || !_open) return;
    _dropped = true;
    _open = false;
    _queue.clear();
    boost::system::error_code ignored;
    if (reset) socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
}

void Connection::shutdown() {
    _stopping = true;
    _timer.cancel();
    if (_open) {
        close(websocket::close_code::going_away, "server stopping");
        return;
    }
    boost::system::error_code ignored;
    socket().close(ignored);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        const auto id = next_connection++;
        auto connection = std::make_shared<Connection>(self, std::move(socket), id);
        connections[id] = connection;
        asio::co_spawn(io, connection->run(), asio::detached);
    }
}

HttpServer::HttpServer(asio::io_context& io, ServerOptions options, RequestHandler& http, WebSocketHandler* websocket)
    : _impl(std::make_shared<Impl>(io, std::move(options), http, websocket)) {}

HttpServer::~HttpServer() {
    boost::system::error_code ignored;
    _impl->acceptor.close(ignored);
}

void HttpServer::start() {
    const tcp::endpoint endpoint(asio::ip::make_address(_impl->options.bind), _impl->options.port);
    auto& acceptor = _impl->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(_impl->io, _impl->accept_loop(), asio::detached);
}

std::uint16_t HttpServer::port() const { return _impl->acceptor.local_endpoint().port(); }

void HttpServer::stop(std::function<void()> stopped, std::chrono::milliseconds grace) {
    auto impl = _impl;
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [id, weak] : impl->connections)
        if (auto connection = weak.lock()) open.push_back(connection);
    for (const auto& connection : open) connection->shutdown();

    auto wait = [](std::shared_ptr<Impl> impl, std::function<void()> stopped,
                   std::chrono::milliseconds grace) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!impl->connections.empty() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(use_tuple);
        }
        stopped();
    };
    asio::co_spawn(impl->io, wait(impl, std::move(stopped), grace), asio::detached);
}

}  // namespace vantic_sim
