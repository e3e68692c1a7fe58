/*
 * Runs an asynchronous HTTP/1.1 server on Asio coroutines and Beast, optionally under TLS, with
 * plain connections able to turn into WebSockets. The accept loop wraps an accepted socket in a
 * Connection, whose run() does the TLS handshake, hands over to serve() for the request loop and
 * finally closes the socket. Handler answers go through respond(), while an accepted upgrade moves
 * to run_websocket(), which reads frames as write_loop() drains the send queue. Connections share
 * the Impl, which holds the handlers, the TLS context and the table of live connections; stop()
 * watches that table to learn when all have ended. State is unlocked, so calls belong on the
 * io_context thread.
 */
#include "vantic-sim/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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
#include <type_traits>

namespace vantic_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, which is why
// results are unpacked as [ec, size].
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Applies to HTTP bodies and to WebSocket messages alike: 64 * 1024 * 1024 = 67,108,864 bytes. A
// larger one makes the read fail, which ends the connection.
constexpr std::size_t body_limit = 64 * 1024 * 1024;
constexpr std::chrono::seconds tls_handshake_limit{10};
constexpr std::chrono::seconds tls_shutdown_limit{1};

// Takes 6 bits per character and emits a byte whenever 8 have gathered. "QTpi" has the digits 16,
// 19, 41, 34: after two, 12 bits hold 1043, and 1043 >> 4 = 65 gives 'A' with 4 bits left; the
// others complete ':' and 'b'. Padding is stripped first, and a character outside the alphabet,
// whitespace included, rejects the whole text.
std::optional<std::string> decode_base64(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = digit(c);
        if (value < 0) return std::nullopt;
        // Old bits may run off the top: at most 12 are pending at a time, and the mask below cuts
        // out the byte wanted.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // Leftover bits are dropped: "QQ==" gives 'A' and leaves 4 unused.
    return out;
}

HttpResponse failure_response(const std::exception& failure) {
    HttpResponse response;
    response.status = 500;
    response.content_type = "text/plain";
    response.body = failure.what();
    return response;
}

// Copies everything out, so the description stays valid when the Beast request is moved on to the
// WebSocket handshake. Repeated headers stay separate entries.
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

// The sizes are compared first because strncasecmp knows nothing of where a view ends. The result
// points into `headers` and is valid only while this request lives unchanged.
std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return {};
}

std::string_view HttpRequest::path() const {
    std::string_view whole = target;
    // Without a '?' find() returns npos, and substr then yields the whole target. "/a?x=1" gives
    // "/a".
    return whole.substr(0, whole.find('?'));
}

std::optional<std::pair<std::string, std::string>> HttpRequest::basic_credentials() const {
    auto value = header("Authorization");
    constexpr std::string_view scheme = "Basic ";
    // The length check keeps the comparison inside the view and also rules out a header with
    // nothing after the scheme.
    if (value.size() <= scheme.size() || strncasecmp(value.data(), scheme.data(), scheme.size()) != 0)
        return std::nullopt;
    auto decoded = decode_base64(value.substr(scheme.size()));
    if (!decoded) return std::nullopt;
    // Splits at the first colon, so a password may contain colons but a user name cannot: "a:b:c"
    // gives "a" and "b:c".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

class Connection;

// Held by shared_ptr from the server, the accept loop, the connections and the wait in stop(), so
// it can outlive the HttpServer. The handlers are held by reference and pointer: their owner must
// keep them alive until the connections have ended.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& io, ServerOptions options, RequestHandler& http, WebSocketHandler* websocket)
        : io(io), options(std::move(options)), http(http), websocket(websocket), acceptor(io) {}

    asio::awaitable<void> accept_loop();

    asio::io_context& io;
    ServerOptions options;
    RequestHandler& http;
    WebSocketHandler* websocket;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;  // set for HTTPS
    std::uint64_t next_connection = 1;
    // Weak, since connections own the Impl and strong pointers here would form a cycle. run()
    // erases its entry as its last step.
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
    bool stopping = false;
};

// One TCP connection: HTTP requests one after another (inside TLS for an HTTPS
// server), or upgraded to a WebSocket, which it then serves as a channel until
// either side ends it.
class Connection : public WebSocketChannel, public std::enable_shared_from_this<Connection> {
public:
    // The timer is built from `_server`, not from the moved-from parameter, so `_server` must stay
    // declared before `_timer`.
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
        // Used for Kind::close alone; the other kinds pass 0.
        std::uint16_t code;
    };

    // Serves requests until the connection ends; true when this side ended it
    // after an answer without keep-alive.
    template <class Stream>
    asio::awaitable<bool> serve(Stream& stream);
    template <class Stream>
    asio::awaitable<bool> respond(Stream& stream, HttpResponse response, bool keep_alive, unsigned version);
    // Waits `delay`; false when the server stops meanwhile.
    asio::awaitable<bool> pause(std::chrono::milliseconds delay);
    asio::awaitable<void> hang();
    asio::awaitable<void> run_websocket(http::request<http::string_body> request, const HttpRequest& info);
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
    void enqueue(Outgoing outgoing);
    // The innermost stream in use is looked up first: once `_stream` has been moved into `_ws` or
    // `_tls`, its own socket is no longer the live one.
    tcp::socket& socket() {
        if (_ws) return beast::get_lowest_layer(*_ws).socket();
        if (_tls) return _tls->next_layer().socket();
        return _stream.socket();
    }

    std::shared_ptr<HttpServer::Impl> _server;
    beast::tcp_stream _stream;  // moved into _tls or _ws when one of them is used
    std::optional<asio::ssl::stream<beast::tcp_stream>> _tls;
    std::optional<websocket::stream<beast::tcp_stream>> _ws;
    asio::steady_timer _timer;
    std::uint64_t _id;
    std::deque<Outgoing> _queue;
    // True from the accepted handshake until the channel ends or is dropped; sends are taken only
    // in between.
    bool _open = false;
    // A write_loop() is running. It keeps a second one from starting, as Beast allows one message
    // write at a time.
    bool _writing = false;
    // A close is queued or sent, so nothing more may follow it.
    bool _closing = false;
    bool _close_sent = false;
    bool _dropped = false;
    bool _stopping = false;
};

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    if (_server->tls) {
        _tls.emplace(std::move(_stream), *_server->tls);
        auto& lowest = _tls->next_layer();
        lowest.expires_after(tls_handshake_limit);
        auto [ec] = co_await _tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
        // Lifts the handshake deadline, which would otherwise also cut off later reads, such as
        // the wait for the next request on an idle connection.
        lowest.expires_never();
        // The TLS closing exchange is worth trying only when this side ended the connection after
        // a complete answer. In other cases the peer has gone, or the connection is meant to break
        // off. The short limit stops a silent peer from holding it open.
        if (!ec && co_await serve(*_tls) && !_stopping) {
            lowest.expires_after(tls_shutdown_limit);
            co_await _tls->async_shutdown(use_tuple);
        }
    } else {
        co_await serve(_stream);
    }
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    // Comes after the socket is closed, because stop() takes an empty table to mean that all
    // connections have ended.
    _server->connections.erase(_id);
}

template <class Stream>
asio::awaitable<bool> Connection::serve(Stream& stream) {
    // Lives across requests: a read may already have taken in the start of the next one, which
    // would be lost with a buffer per request.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(body_limit);
        auto [ec, size] = co_await http::async_read(stream, buffer, parser, use_tuple);
        // Covers the peer closing as well as malformed or oversized requests; none of them gets an
        // answer.
        if (ec) co_return false;
        auto request = parser.release();
        const auto info = describe(request, _id);

        // run_websocket() takes over `_stream`, which is the plain case. Under TLS this branch is
        // not compiled, and an upgrade request reaches the ordinary handler.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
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
                    co_await respond(stream, std::move(*refusal), false, request.version());
                // Must leave the loop here: after an upgrade `stream` refers to a moved-from
                // object.
                co_return false;
            }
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
            co_return false;
        }
        // The result of the pause does not matter, since the connection closes whether the delay
        // ran out or was cut short.
        if (response.drop) {
            co_await pause(response.delay);
            co_return false;
        }
        // Worked out before `response` is moved into respond(). The client, the server state and
        // the answer must all permit another request.
        const bool keep_alive = request.keep_alive() && !_server->stopping && !response.close;
        if (!co_await respond(stream, std::move(response), keep_alive, request.version())) co_return false;
        if (!keep_alive) co_return true;
    }
}

// Zero or negative delays return without suspending. shutdown() cancels the timer, which shows up
// as an error; `_stopping` is tested too, for a timer that had already expired when the cancel
// came.
asio::awaitable<bool> Connection::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return !_stopping;
    _timer.expires_after(delay);
    auto [ec] = co_await _timer.async_wait(use_tuple);
    co_return !ec && !_stopping;
}

// Returns false when the wait was cut short or a write failed, and then `after_send` does not run.
template <class Stream>
asio::awaitable<bool> Connection::respond(Stream& stream, HttpResponse response, bool keep_alive, unsigned version) {
    if (!co_await pause(response.delay)) co_return false;
    http::response<http::string_body> message{static_cast<http::status>(response.status), version};
    message.set(http::field::server, "vantic-sim");
    if (!response.body.empty()) message.set(http::field::content_type, response.content_type);
    // set() replaces a field of the same name, so a handler can override Server and Content-Type;
    // of equal names in the list the last one wins.
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    // Derives Content-Length from the body, so the body and keep-alive flag have to be in place
    // first.
    message.prepare_payload();
    // The head already announces the full length, so the body can follow as raw single-byte
    // writes. A 20-byte body with a 50 ms pause takes about one second.
    if (response.pause_per_byte.count() > 0) {
        http::response_serializer<http::string_body> serializer(message);
        if (auto [ec, size] = co_await http::async_write_header(stream, serializer, use_tuple); ec) co_return false;
        for (const char& byte : message.body()) {
            if (!co_await pause(response.pause_per_byte)) co_return false;
            if (auto [ec, size] = co_await asio::async_write(stream, asio::buffer(&byte, 1), use_tuple); ec) {
                co_return false;
            }
        }
        if (response.after_send) response.after_send();
        co_return true;
    }
    auto [ec, size] = co_await http::async_write(stream, message, use_tuple);
    if (ec) co_return false;
    if (response.after_send) response.after_send();
    co_return true;
}

// Reading is what reveals that the peer has left; merely waiting would not. On a server stop,
// shutdown() closes the socket and the read fails.
asio::awaitable<void> Connection::hang() {
    // Read and discard (raw bytes, also under TLS) until the peer gives up or the server stops.
    std::array<char, 512> scratch;
    for (;;) {
        auto [ec, size] = co_await socket().async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> Connection::run_websocket(http::request<http::string_body> request, const HttpRequest& info) {
    // The WebSocket stream brings its own timeouts, set below; a deadline on the TCP layer would
    // interfere with them.
    _stream.expires_never();
    _ws.emplace(std::move(_stream));
    _ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    _ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "vantic-sim"); }));
    _ws->read_message_max(body_limit);
    // The upgrade request was already read by serve(), so it is passed in rather than awaited
    // again. If the handshake fails, neither on_open nor on_close is called.
    if (auto [ec] = co_await _ws->async_accept(request, use_tuple); ec) co_return;
    // Set before on_open, so the handler can already send from within it.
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
            // Tested first because drop() closes the socket locally, which makes the read fail
            // like any broken connection.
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
        // async_read appends to the buffer; without this the next message would start with the old
        // one.
        buffer.consume(buffer.size());
        try {
            handler.on_message(*this, std::move(data), text);
        } catch (const std::exception& failure) {
            std::cerr << "websocket handler failed: " << failure.what() << std::endl;
        }
    }
    // Done before on_close, so that anything the handler sends from there is ignored and
    // write_loop() finds nothing more to do.
    _open = false;
    _queue.clear();
    try {
        handler.on_close(*this, how);
    } catch (const std::exception& failure) {
        std::cerr << "websocket handler failed: " << failure.what() << std::endl;
    }
}

// After send_text, close, send_text the last is discarded, while the first still goes out ahead of
// the close frame. The flag is set before the coroutine is spawned, so further calls only add to
// the queue.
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
        // Moved into a local so the bytes stay in place during the write, even if drop() or the
        // reader clears the queue meanwhile.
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
            // A WebSocket control frame carries at most 125 bytes of payload, so a longer one is
            // cut: of 200 bytes the first 125 are sent.
            websocket::ping_data payload(item.data.data(), std::min<std::size_t>(item.data.size(), 125));
            std::tie(ec) = co_await _ws->async_ping(payload, use_tuple);
            break;
        }
        case Kind::close:
            // Set before the await, since the reader can see the connection closed while this is
            // still suspended and uses the flag to tell who closed.
            _close_sent = true;
            std::tie(ec) = co_await _ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(item.code), item.data), use_tuple);
            break;
        }
        // Only the queue is given up here; ending the channel and calling on_close is left to the
        // read loop.
        if (ec) {
            _queue.clear();
            break;
        }
    }
    // No suspension lies between the last loop test and this line, so no message can be queued
    // unnoticed in between.
    _writing = false;
}

// Acts on an open channel only. The flags are set before the socket closes, so the read loop
// reports "dropped" when its read fails.
void Connection::drop(bool reset) {
    if (!_ws || !_open) return;
    _dropped = true;
    _open = false;
    _queue.clear();
    boost::system::error_code ignored;
    // Lingering for zero seconds turns the following close into a TCP reset and discards unsent
    // data; it has no effect unless set before the close.
    if (reset) socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
}

// An open channel gets a close frame and ends through its read loop. Anything else, including an
// unfinished handshake, loses its socket, which makes the pending operation fail and run() finish.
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
            // Closing the acceptor, from stop() or the destructor, ends the loop; after other
            // errors it tries the next accept.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        // Answers go out as they are written: with Nagle's algorithm a short
        // answer written in two pieces waits for the client's delayed
        // acknowledgement of the first, some 40 ms per request.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto id = next_connection++;
        auto connection = std::make_shared<Connection>(self, std::move(socket), id);
        // Entered before run() is spawned, so the entry exists by the time run() erases it.
        connections[id] = connection;
        asio::co_spawn(io, connection->run(), asio::detached);
    }
}

HttpServer::HttpServer(asio::io_context& io, ServerOptions options, RequestHandler& http, WebSocketHandler* websocket)
    : _impl(std::make_shared<Impl>(io, std::move(options), http, websocket)) {}

// Ends accepting only. Running connections hold the Impl themselves and carry on.
HttpServer::~HttpServer() {
    boost::system::error_code ignored;
    _impl->acceptor.close(ignored);
}

void HttpServer::start() {
    // Loaded before the port is opened, so an unreadable file throws without anything bound. The
    // options leave TLS 1.2 and newer.
    if (const auto& files = _impl->options.tls) {
        auto& context = _impl->tls.emplace(asio::ssl::context::tls_server);
        context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
        context.use_certificate_chain_file(files->certificate_file);
        context.use_private_key_file(files->key_file, asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address(_impl->options.bind), _impl->options.port);
    auto& acceptor = _impl->acceptor;
    acceptor.open(endpoint.protocol());
    // Has to precede bind() to count; it lets a restarted server take a fixed port while old
    // connections still linger in the system.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(_impl->io, _impl->accept_loop(), asio::detached);
}

// Gives the port actually bound, also when 0 was asked for. Throws while the acceptor is not open,
// so before start() and after stop().
std::uint16_t HttpServer::port() const { return _impl->acceptor.local_endpoint().port(); }

void HttpServer::stop(std::function<void()> stopped, std::chrono::milliseconds grace) {
    auto impl = _impl;
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    // Strong references are collected first, so the loop below does not depend on the table
    // staying unchanged and no connection vanishes during its shutdown.
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [id, weak] : impl->connections)
        if (auto connection = weak.lock()) open.push_back(connection);
    for (const auto& connection : open) connection->shutdown();

    // Everything comes in as parameters, not captures: the coroutine outlives this lambda object,
    // and captures would die with it.
    auto wait = [](std::shared_ptr<Impl> impl, std::function<void()> stopped,
                   std::chrono::milliseconds grace) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        // Polls every 10 ms, so the default grace of 2 s allows about 200 rounds. With no
        // connections left it goes straight on to `stopped`, which must hold a callable since it
        // is called unchecked.
        while (!impl->connections.empty() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(use_tuple);
        }
        stopped();
    };
    asio::co_spawn(impl->io, wait(impl, std::move(stopped), grace), asio::detached);
}

HttpResponse text_response(unsigned status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.content_type = "text/plain";
    response.body = std::move(body);
    return response;
}

}  // namespace vantic_sim
