#include "support/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // above 127 can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string text(boost::beast::string_view view) { return std::string(view.data(), view.size()); }

}  // namespace

// Keeps the order of arrival and the repeats, so a field sent twice yields two values.
std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [field, value] : headers) {
        if (iequals(field, name)) values.push_back(value);
    }
    return values;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto values = header_values(name);
    if (values.empty()) return std::nullopt;
    return values.front();
}

boost::json::value RecordedRequest::json() const { return boost::json::parse(body); }

ScriptedResponse json_response(const boost::json::value& body, int status) {
    ScriptedResponse response;
    response.status = status;
    response.body = boost::json::serialize(body);
    return response;
}

// Fills the frame of 13 characters up to the wanted size: 20 gives seven times "x". The size must
// be at least 13, as the subtraction is unsigned.
std::string response_of_size(std::size_t size) {
    constexpr std::string_view frame = R"({"result":""})";
    return R"({"result":")" + std::string(size - frame.size(), 'x') + R"("})";
}

// The announced length may differ from the real one. With "abc" and 10, the client gets three
// bytes and then the end of the connection.
std::string answer_with_length(std::string_view body, std::optional<std::uint64_t> announced) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       announced.value_or(body.size()), body);
}

std::string answer_in_chunks(std::string_view body) {
    // The whole body is one chunk with its size in hexadecimal, so 26 bytes are announced as "1a";
    // the chunk of size 0 ends the message.
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "{:x}\r\n{}\r\n0\r\n\r\n",
        body.size(), body);
}

// No length is given, so the client finds the end of the body when exchange() closes the
// connection after a raw answer.
std::string answer_until_close(std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{}", body);
}

struct HttpServer::Impl {
    // Declared first so that it outlives the streams that use it.
    std::optional<asio::ssl::context> tls;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::string host;
    unsigned short port = 0;
    std::thread thread;

    // Guards the members below it, which the server thread and the callers both use. It is mutable
    // so that const getters can lock it.
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::function<ScriptedResponse(const RecordedRequest&)> responder = [](const RecordedRequest&) {
        return ScriptedResponse{};
    };

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            std::size_t id;
            {
                // The block releases the lock before the next suspension. Connection ids start at
                // 1.
                std::lock_guard lock(mutex);
                id = ++connections;
            }
            if (tls) {
                asio::co_spawn(io, serve_tls(std::move(socket), id), asio::detached);
            } else {
                asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t id) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            co_return;  // e.g. the client refused our certificate
        }
        co_await exchange(stream, id);
    }

    asio::awaitable<void> serve(tcp::socket socket, std::size_t id) { co_await exchange(socket, id); }

    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream, std::size_t id) {
        boost::beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(std::numeric_limits<std::uint64_t>::max());
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                const auto& request = parser.get();

                RecordedRequest recorded;
                recorded.method = text(request.method_string());
                recorded.target = text(request.target());
                for (const auto& field : request) {
                    recorded.headers.emplace_back(text(field.name_string()), text(field.value()));
                }
                recorded.body = request.body();
                recorded.connection = id;

                std::function<ScriptedResponse(const RecordedRequest&)> current;
                {
                    std::lock_guard lock(mutex);
                    requests.push_back(recorded);
                    current = responder;
                }
                ScriptedResponse scripted = current(recorded);
                if (scripted.never_answer) {
                    asio::steady_timer forever(co_await asio::this_coro::executor,
                                               asio::steady_timer::time_point::max());
                    co_await forever.async_wait(asio::use_awaitable);
                    co_return;
                }
                if (!scripted.raw.empty() && scripted.pause_per_byte.count() > 0) {
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    const std::string_view raw = scripted.raw;
                    std::size_t sent = std::min(scripted.at_once, raw.size());
                    if (sent > 0) {
                        co_await asio::async_write(stream, asio::buffer(raw.data(), sent), asio::use_awaitable);
                    }
                    const std::size_t piece = std::max<std::size_t>(scripted.piece_size, 1);
                    while (sent < raw.size()) {
                        pause.expires_after(scripted.pause_per_byte);
                        co_await pause.async_wait(asio::use_awaitable);
                        const std::size_t size = std::min(piece, raw.size() - sent);
                        co_await asio::async_write(stream, asio::buffer(raw.data() + sent, size),
                                                   asio::use_awaitable);
                        sent += size;
                    }
                    co_return;
                }
                if (!scripted.raw.empty()) {
                    co_await asio::async_write(stream, asio::buffer(scripted.raw), asio::use_awaitable);
                    co_return;
                }

                http::response<http::string_body> response;
                response.version(request.version());
                response.result(static_cast<unsigned>(scripted.status));
                for (const auto& [name, value] : scripted.headers) response.insert(name, value);
                response.body() = std::move(scripted.body);
                response.keep_alive(request.keep_alive());
                response.prepare_payload();
                co_await http::async_write(stream, response, asio::use_awaitable);
                if (!response.keep_alive()) co_return;
            }
        } catch (const boost::system::system_error&) {
            // The client went away.
        }
    }
};

HttpServer::HttpServer(std::optional<TlsFiles> tls_files, const std::string& address)
    : _impl(std::make_unique<Impl>()) {
    if (tls_files) {
        auto& tls = _impl->tls.emplace(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file(tls_files->certificate_chain_file);
        tls.use_private_key_file(tls_files->private_key_file, asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    // An IPv6 address needs brackets in a URL, so "::1" becomes "[::1]".
    _impl->host = endpoint.address().is_v6() ? "[" + address + "]" : address;
    _impl->acceptor.open(endpoint.protocol());
    _impl->acceptor.bind(endpoint);
    _impl->acceptor.listen();
    // Port 0 was requested, so the real number is known only after binding.
    _impl->port = _impl->acceptor.local_endpoint().port();
    asio::co_spawn(_impl->io, _impl->accept_loop(), asio::detached);
    // The thread starts last, so an exception in an earlier step leaves no thread to join. The raw
    // pointer stays valid because the destructor joins before the Impl is freed.
    _impl->thread = std::thread([impl = _impl.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
    // The accept loop always has work pending, so run() would not return without this stop.
    _impl->io.stop();
    _impl->thread.join();
}

unsigned short HttpServer::port() const { return _impl->port; }

std::string HttpServer::url(std::string_view target) const {
    return fmt::format("{}://{}:{}{}", _impl->tls ? "https" : "http", _impl->host, port(), target);
}

void HttpServer::respond_with(ScriptedResponse response) {
    respond_with([response = std::move(response)](const RecordedRequest&) { return response; });
}

// Applies to requests recorded from now on; one that has already copied the old responder is still
// answered by it.
void HttpServer::respond_with(std::function<ScriptedResponse(const RecordedRequest&)> responder) {
    std::lock_guard lock(_impl->mutex);
    _impl->responder = std::move(responder);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->requests;
}

// The connection count is kept, so later requests continue with higher connection ids.
void HttpServer::forget_requests() {
    std::lock_guard lock(_impl->mutex);
    _impl->requests.clear();
}

std::size_t HttpServer::connections_accepted() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->connections;
}

}  // namespace testing_support
