/*
 * Serves small pages over HTTP with coroutines on one executor. The constructor binds the address
 * and starts accept_connections(), which spawns one serve() per connection; that reads a request,
 * lets answer_request() choose the response, writes it and ends. All of them share State through a
 * shared_ptr, so a coroutine still suspended when the StatusServer is destroyed finds it alive.
 * After a wait they look at the closed flag before going on. State has no lock, so close() and the
 * coroutines must run on the same thread.
 */
#include "quarnsync/service/status_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <array>
#include <list>
#include <stdexcept>
#include <utility>

namespace quarnsync {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes an operation return its error as the first element of a tuple instead of throwing it,
// since a lost connection is an ordinary event here.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct StatusServer::State {
    State(asio::any_io_executor executor, Pages pages, Limits limits)
        : executor(executor), acceptor(executor), pages(std::move(pages)), limits(limits) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    Pages pages;
    Limits limits;
    // Points at streams that live in the frames of running serve() coroutines. The list serves
    // both to close them and to count them against the limit.
    std::list<beast::tcp_stream*> connections;
    bool closed = false;
};

namespace {

http::response<http::string_body> answer(http::status status, std::string content_type, std::string body) {
    // 11 stands for HTTP/1.1 in Beast.
    http::response<http::string_body> response(status, 11);
    response.set(http::field::server, "quarnsync");
    response.set(http::field::content_type, content_type);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    response.prepare_payload();
    return response;
}

http::response<http::string_body> plain(http::status status) {
    return answer(status, "text/plain; charset=utf-8", std::string(http::obsolete_reason(status)) + "\n");
}

http::response<http::string_body> answer_request(const StatusServer::State& state,
                                                 const http::request<http::empty_body>& request) {
    const std::string_view target(request.target().data(), request.target().size());
    // Without a question mark find() returns npos and the whole target is kept; "/status?x=1"
    // becomes "/status".
    const std::string_view path = target.substr(0, target.find('?'));
    std::optional<StatusServer::Page> page;
    // The page is looked up before the method is checked, so a POST to an unknown path gets 404
    // and one to a known path gets 405.
    if (!path.empty() && path.front() == '/') page = state.pages(path);
    if (!page) return plain(http::status::not_found);
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto refused = plain(http::status::method_not_allowed);
        refused.set(http::field::allow, "GET, HEAD");
        return refused;
    }
    // Taken before the body is moved away. A HEAD answer has no body but must announce the length
    // that GET would send.
    const std::size_t size = page->body.size();
    auto response = answer(http::status::ok, std::move(page->content_type), std::move(page->body));
    if (request.method() == http::verb::head) {
        response.body().clear();
        response.content_length(size);
    }
    return response;
}

// Takes the shared_ptr and the socket by value, because the coroutine's frame must own them across
// its suspensions.
asio::awaitable<void> serve(std::shared_ptr<StatusServer::State> state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    const auto registered = state->connections.insert(state->connections.end(), &stream);
    // Takes the stream off the list on every way out. It is declared after the stream and so
    // destroyed before it, which leaves no moment with a dangling pointer in the list.
    struct Unregister {
        StatusServer::State& state;
        std::list<beast::tcp_stream*>::iterator at;
        ~Unregister() { state.connections.erase(at); }
    } unregister{*state, registered};

    // Room for the header and nothing more: a body is refused anyway.
    beast::flat_buffer buffer(state->limits.header_bytes + 1024);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(state->limits.header_bytes));
    parser.body_limit(0);

    // Set once for the whole read, so a client that sends a byte now and then does not gain time.
    stream.expires_after(state->limits.request_time);
    const auto [read_error, read] = co_await http::async_read(stream, buffer, parser, no_throw);
    if (state->closed) co_return;

    http::response<http::string_body> response;
    if (!read_error) {
        response = answer_request(*state, parser.get());
    } else if (read_error == http::error::header_limit || read_error == http::error::buffer_overflow) {
        response = plain(http::status::request_header_fields_too_large);
    } else if (read_error == http::error::body_limit || read_error == http::error::unexpected_body) {
        response = plain(http::status::payload_too_large);
    } else if (read_error == beast::error::timeout || read_error == http::error::end_of_stream ||
               read_error == asio::error::eof || read_error == asio::error::connection_reset ||
               read_error == asio::error::operation_aborted) {
        // Gone, or too slow: nobody to answer.
        co_return;
    } else {
        response = plain(http::status::bad_request);
    }

    stream.expires_after(state->limits.response_time);
    const auto [write_error, written] = co_await http::async_write(stream, response, no_throw);
    if (state->closed || write_error) co_return;
    boost::system::error_code ignored;
    if (read_error) {
        // The client may still be sending what was refused: closing with it
        // unread would reset the connection before the answer is read.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // One second covers the whole draining, as it is not renewed in the loop. The loop also
        // ends after 1 MiB, which is 256 full reads of 4096 bytes.
        stream.expires_after(std::chrono::seconds(1));
        std::array<char, 4096> discard;
        std::size_t drained = 0;
        while (drained < (std::size_t{1} << 20)) {
            const auto [drain_error, n] = co_await stream.async_read_some(asio::buffer(discard), no_throw);
            if (drain_error || state->closed) break;
            drained += n;
        }
        co_return;
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_connections(std::shared_ptr<StatusServer::State> state) {
    asio::steady_timer pause(state->executor);
    while (!state->closed) {
        auto [error, socket] = co_await state->acceptor.async_accept(no_throw);
        if (state->closed) co_return;
        if (error) {
            // Accepting was cancelled, so there is nothing left to wait for.
            if (error == asio::error::operation_aborted) co_return;
            // Out of descriptors, say: try again a little later rather than at once for ever.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(no_throw);
            continue;
        }
        // With a limit of 16, a further client is accepted and closed at once without an answer,
        // rather than left waiting in the backlog.
        if (state->connections.size() >= state->limits.connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(state->executor, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Each step runs only if those before it succeeded, so the exception carries the first error. The
// accept loop is started last, once nothing can fail with that exception any more.
StatusServer::StatusServer(asio::any_io_executor executor, const StatusAddress& address, Pages pages, Limits limits)
    : _state(std::make_shared<State>(executor, std::move(pages), limits)) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address(address.host, error), address.port);
    if (!error) _state->acceptor.open(endpoint.protocol(), error);
    // Must be set before bind(): it allows a restart while old connections on the port still
    // linger.
    if (!error) _state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) _state->acceptor.bind(endpoint, error);
    if (!error) _state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        throw std::runtime_error(
            fmt::format("cannot serve the status at {}: {}", address.text(), error.message()));
    }
    asio::co_spawn(executor, accept_connections(_state), asio::detached);
}

StatusServer::~StatusServer() { close(); }

StatusAddress StatusServer::local_address() const {
    boost::system::error_code error;
    const tcp::endpoint endpoint = _state->acceptor.local_endpoint(error);
    // After close() there is no endpoint, and a default address is returned.
    if (error) return {};
    return StatusAddress{endpoint.address().to_string(), endpoint.port()};
}

void StatusServer::close() {
    if (_state->closed) return;
    // Set before anything is closed, so that every coroutine woken by the closing sees it. They
    // resume later from the event loop, not inside the loop below, so the list does not change
    // while it is walked.
    _state->closed = true;
    boost::system::error_code ignored;
    _state->acceptor.close(ignored);
    for (beast::tcp_stream* connection : _state->connections) connection->socket().close(ignored);
}

}  // namespace quarnsync
