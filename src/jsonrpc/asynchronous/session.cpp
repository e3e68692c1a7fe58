#include "jsonrpc/asynchronous/session.hpp"

#include "jsonrpc/answer_pace.hpp"
#include "jsonrpc/errors.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace jsonrpc::asynchronous {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Makes an awaited operation return its error code in a tuple instead of throwing, so each caller
// can word the failure itself.
constexpr auto use_tuple = asio::as_tuple(use_awaitable);

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The parts of a URL that a connection and a request need. The host is kept without IPv6 brackets,
// as the resolver and the certificate check want it; written_host() puts them back.
struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;

  // The key of the idle pool. The scheme is part of it, so a plain connection is not handed to a
  // TLS request for the same host and port; wss counts as https.
  std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
  // The host as a URL or a Host header writes it: an IPv6 address in brackets.
  std::string written_host() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }
  std::string where() const { return fmt::format("{}:{}", written_host(), port); }
  // The Host header: the port only when it is not the scheme's own.
  std::string host_field() const { return port == (tls ? "443" : "80") ? written_host() : where(); }
};

Endpoint parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw TransportError(TransportError::Kind::connection, fmt::format("invalid address {}", redact_url(url)));
  }
  Endpoint endpoint;
  const std::string scheme(parsed->scheme());
  if (scheme == "https" || scheme == "wss") {
    endpoint.tls = true;
  } else if (scheme != "http" && scheme != "ws") {
    throw TransportError(TransportError::Kind::connection,
                         fmt::format("unsupported scheme in {}", redact_url(url)));
  }
  endpoint.host = std::string(parsed->encoded_host_address());
  if (endpoint.host.size() > 1 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : (endpoint.tls ? "443" : "80");
  endpoint.target = std::string(parsed->encoded_target());
  // An HTTP request line needs a path, so a URL that ends after the host asks for "/".
  if (endpoint.target.empty()) {
    endpoint.target = "/";
  }
  return endpoint;
}

// Turns three bytes into four characters of six bits each. "a:b" is 0x613A62, which splits into
// 24, 19, 41 and 34 and gives "YTpi".
std::string base64(std::string_view input) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: four input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((input.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < input.size(); i += 3) {
    // The casts to unsigned char matter: a plain char may be signed, and a byte from 0x80 up would
    // then spread its sign bits over the whole group.
    const unsigned n = (static_cast<unsigned char>(input[i]) << 16) |
                       (static_cast<unsigned char>(input[i + 1]) << 8) | static_cast<unsigned char>(input[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes are left over. Missing bits count as zero and '=' fills the group up to four:
  // "a" gives "YQ==", "a:" gives "YTo=".
  if (i < input.size()) {
    unsigned n = static_cast<unsigned char>(input[i]) << 16;
    if (i + 1 < input.size()) n |= static_cast<unsigned char>(input[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < input.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic_authorization(const Auth& auth) { return "Basic " + base64(auth.first + ":" + auth.second); }

// System messages begin with a capital ("Connection refused"); the texts of
// the blocking session go on in lower case.
std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Turns an error code into the exception the session reports. The kind matters as much as the
// text: post() rewords failures of kind timeout and does not repeat the request after them. `what`
// is the start of the message, such as "cannot connect to".
ConnectionError connection_failure(const Endpoint& endpoint, std::string_view what, const beast::error_code& ec) {
  // The connection ended inside an answer; the generic wording below would not say that part of it
  // had arrived.
  if (ec == http::error::partial_message) {
    return ConnectionError(TransportError::Kind::connection,
                           fmt::format("connection to {} closed before the whole answer arrived", endpoint.where()));
  }
  if (ec == beast::error::timeout) {
    return ConnectionError(TransportError::Kind::timeout,
                          fmt::format("{} {}: timed out", what, endpoint.where()));
  }
  const auto kind = ec.category() == asio::error::get_ssl_category() ? TransportError::Kind::tls
                                                                      : TransportError::Kind::connection;
  return ConnectionError(kind, fmt::format("{} {}: {}", what, endpoint.where(), lower_first(ec.message())));
}

// "localhost" and names below it are the loopback addresses of both
// families, whatever the hosts file says. libcurl, the blocking transport,
// reads them so too: without this, a server on ::1 alone answers the calls but
// not the notification channel.
std::optional<std::vector<tcp::endpoint>> loopback_endpoints(const Endpoint& endpoint) {
  // Compares in lower case and without the root dot, so "App.LOCALHOST." counts as a name below
  // localhost.
  std::string host = endpoint.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.ends_with('.')) host.pop_back();
  if (host != "localhost" && !host.ends_with(".localhost")) return std::nullopt;
  unsigned short port = 0;
  const auto [end, error] = std::from_chars(endpoint.port.data(), endpoint.port.data() + endpoint.port.size(), port);
  // The whole port must be a number that fits 16 bits. For "70000" from_chars reports an overflow,
  // and the name goes to the resolver like any other host.
  if (error != std::errc() || end != endpoint.port.data() + endpoint.port.size()) return std::nullopt;
  // IPv6 comes first; async_connect goes on to the IPv4 address if that one refuses.
  return std::vector<tcp::endpoint>{{asio::ip::address_v6::loopback(), port},
                                    {asio::ip::address_v4::loopback(), port}};
}

// Opens a TCP connection within the stream's current expiry, trying every
// address of the host in turn.
asio::awaitable<void> connect_plain(PlainStream& stream, const Endpoint& endpoint) {
  beast::error_code connect_ec;
  if (const auto loopback = loopback_endpoints(endpoint)) {
    // The list is a local of this coroutine, so it stays alive while the connect is pending. The
    // endpoint that was chosen is not needed.
    std::tie(connect_ec, std::ignore) = co_await stream.async_connect(*loopback, use_tuple);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (resolve_ec) {
      throw connection_failure(endpoint, "cannot resolve", resolve_ec);
    }
    std::tie(connect_ec, std::ignore) = co_await stream.async_connect(results, use_tuple);
  }
  if (connect_ec) {
    throw connection_failure(endpoint, "cannot connect to", connect_ec);
  }
  // Switches off Nagle's algorithm, so that small requests and frames are not held back to be
  // merged with later data.
  stream.socket().set_option(tcp::no_delay(true));
}

// Needs a connected stream whose expiry is already set, as the handshake runs under the same
// deadline as the connect. The server name and the verify callback must both be in place before
// the handshake starts, because it uses them.
asio::awaitable<void> handshake_tls(TlsStream& stream, const Endpoint& endpoint) {
  // SNI (for names, not addresses), and the peer's certificate must name the host.
  boost::system::error_code not_an_address;
  // Used as a test: an error means the host is a name. Server name indication is defined for
  // names, not for IP addresses.
  asio::ip::make_address(endpoint.host, not_an_address);
  if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) {
    throw ConnectionError(TransportError::Kind::tls, fmt::format("cannot set TLS server name {}", endpoint.host));
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  // Comes before the look at the certificate, since a handshake that ran out of time says nothing
  // about it.
  if (ec == beast::error::timeout) {
    throw connection_failure(endpoint, "TLS handshake with", ec);
  }
  if (ec) {
    // Worded as the blocking session words it: a certificate the trusted ones
    // do not vouch for, or one that names another host.
    // A refused certificate is a CertificateError, which a trust setting mends.
    const long verify_result = SSL_get_verify_result(stream.native_handle());
    // OpenSSL found fault with the chain itself, for example an unknown issuer or an expired
    // certificate, and supplies the reason.
    if (verify_result != X509_V_OK) {
      throw CertificateError(fmt::format("TLS failure with {}: SSL certificate problem: {}", endpoint.where(),
                                         X509_verify_cert_error_string(verify_result)));
    }
    // The chain passed, yet verification failed, which leaves the host name check of the callback
    // as the one that refused.
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      throw CertificateError(
          fmt::format("TLS failure with {}: SSL: no alternative certificate subject name matches target host name '{}'",
                      endpoint.where(), endpoint.host));
    }
    throw ConnectionError(TransportError::Kind::tls,
                          fmt::format("TLS failure with {}: {}", endpoint.where(), ec.message()));
  }
}

// The TLS context of the sessions that trust the same certificates.
struct TlsTrust {
  // Without a file the system's certificates are trusted. The constructor does not throw for an
  // unreadable file; it leaves the reason in unreadable_file for the code that opens connections.
  explicit TlsTrust(const std::optional<std::string>& verify) : context(asio::ssl::context::tls_client) {
    context.set_verify_mode(asio::ssl::verify_peer);
    if (!verify) {
      context.set_default_verify_paths();
      return;
    }
    // That file alone. A file that cannot be read fails each connection, as
    // in the blocking session, rather than the making of the session.
    boost::system::error_code ec;
    context.load_verify_file(*verify, ec);
    if (ec) unreadable_file = fmt::format("error setting certificate file: {}", *verify);
  }

  asio::ssl::context context;
  // Why the file of trusted certificates could not be used, if so.
  std::optional<std::string> unreadable_file;
};

// Sessions with the same trust share one context: a context holds its own
// copy of the trusted certificates, and the service keeps a session per
// controller.
std::shared_ptr<TlsTrust> shared_trust(const std::optional<std::string>& verify) {
  // The map is shared by the whole process and the mutex guards it, as sessions may be made on
  // different threads.
  static std::mutex guard;
  static std::map<std::optional<std::string>, std::weak_ptr<TlsTrust>> contexts;
  const std::lock_guard lock(guard);
  // A new key starts with an empty weak_ptr, whose lock() gives null just like that of an expired
  // one, so both cases build a new context. The weak pointer lets a context go with the last
  // session that uses it.
  auto& kept = contexts[verify];
  if (auto trust = kept.lock()) return trust;
  auto trust = std::make_shared<TlsTrust>(verify);
  // A file that could not be read is tried again by the next session.
  if (!trust->unreadable_file) kept = trust;
  return trust;
}

using Connection = std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>>;

// Gives the TCP layer of either alternative, where expiry and socket are reached. The connection
// must hold a stream: a default-constructed one holds a null pointer, which must not get here.
beast::tcp_stream& lowest(Connection& connection) {
  return std::visit([](auto& stream) -> beast::tcp_stream& { return beast::get_lowest_layer(*stream); },
                    connection);
}

// What an announced length may reserve ahead of the bytes that came: the
// length is only the peer's word, and a larger body grows as it arrives.
constexpr std::size_t reserve_ahead = std::size_t{1} << 20;

// A body read into a std::string that, unlike http::string_body, does not
// reserve the whole announced length up front.
struct ArrivingStringBody {
  using value_type = std::string;

  // The interface Beast's parser expects of a body: init() once the header is read, put() for each
  // piece of the body, finish() at its end.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : _body(body) {}

    // The length is absent for a chunked body or one that ends with the connection. An announced 5
    // MiB reserves 1 MiB here; the string grows for the rest as it comes in.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        _body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, reserve_ahead)));
      }
      ec = {};
    }

    // Must report how many bytes it consumed; it takes all it is given, so the parser has nothing
    // to offer again. The size limit is the parser's concern, set through body_limit() in
    // exchange().
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        _body.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& _body;
  };
};

using Response = http::response<ArrivingStringBody>;

// The limit is written in seconds without trailing zeros: 1500 ms reads "1.5 s" and 30000 ms reads
// "30 s".
ConnectionError no_answer_in_time(std::string_view url, std::chrono::milliseconds limit) {
  return ConnectionError(TransportError::Kind::timeout,
                         fmt::format("no answer from {} within {:g} s", redact_url(url), limit.count() / 1000.0));
}

// The read time-out bounds each wait, in sending as in reading, not the
// whole exchange: an answer that keeps arriving is read to its end however
// long it takes, as long as it keeps the pace (AnswerPace) with the read
// time-out as its window.
template <typename Stream>
asio::awaitable<Response> exchange(Stream& stream, http::request<http::string_body>& request, std::string_view url,
                                   const Endpoint& endpoint, std::chrono::milliseconds read_timeout,
                                   std::uint64_t max_response_size, bool& answer_began) {
  auto& lowest_layer = beast::get_lowest_layer(stream);
  http::request_serializer<http::string_body> serializer(request);
  while (!serializer.is_done()) {
    lowest_layer.expires_after(read_timeout);
    auto [write_ec, written] = co_await http::async_write_some(stream, serializer, use_tuple);
    if (write_ec == beast::error::timeout) {
      throw no_answer_in_time(url, read_timeout);
    }
    if (write_ec) {
      throw connection_failure(endpoint, "cannot send to", write_ec);
    }
  }
  beast::flat_buffer buffer;
  http::response_parser<ArrivingStringBody> parser;
  parser.body_limit(max_response_size);
  AnswerPace pace(read_timeout);
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    lowest_layer.expires_after(read_timeout);
    auto [read_ec, read] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    received += read;
    // Bytes the parser has not taken yet (part of a header) are an answer begun too.
    answer_began = received != 0 || buffer.size() != 0;
    if (read_ec == http::error::body_limit) {
      std::optional<std::uint64_t> announced;
      if (parser.content_length()) announced = *parser.content_length();
      throw response_too_large(endpoint.where(), max_response_size, announced);
    }
    if ((read_ec == http::error::end_of_stream || read_ec == asio::ssl::error::stream_truncated) && !answer_began) {
      throw ConnectionError(TransportError::Kind::connection,
                            fmt::format("connection to {} failed: Empty reply from server", endpoint.where()));
    }
    if (read_ec == beast::error::timeout) {
      throw no_answer_in_time(url, read_timeout);
    }
    if (read_ec) {
      throw connection_failure(endpoint, "no answer from", read_ec);
    }
    if (!parser.is_done() && !pace.keeps_pace(std::chrono::steady_clock::now(), received)) {
      const TransportError too_slow = answer_too_slow(endpoint.where(), pace);
      throw ConnectionError(too_slow.kind(), too_slow.what());
    }
  }
  lowest_layer.expires_never();
  co_return parser.release();
}

// A peer that stopped answering holds the closing handshake this long at most.
constexpr std::chrono::seconds close_timeout{2};

// The complete frames at the start of `bytes` as a server sends them
// (unmasked); it stops at the first that is not complete or not well formed,
// and at a close frame, after which a server sends nothing.
void read_waiting_frames(std::string_view bytes, WebSocket::Unread& unread) {
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    const bool final_frame = (first & 0x80) != 0;
    const bool reserved_bits = (first & 0x70) != 0;
    const unsigned opcode = first & 0x0f;
    const bool known_opcode = opcode <= 2 || (opcode >= 8 && opcode <= 10);
    if (reserved_bits || (second & 0x80) != 0 || !known_opcode) return;
    std::uint64_t length = second & 0x7f;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      header = length == 126 ? 4 : 10;
      if (bytes.size() - at < header) return;
      length = 0;
      for (std::size_t byte = 2; byte < header; ++byte) {
        length = (length << 8) | static_cast<unsigned char>(bytes[at + byte]);
      }
    }
    if (bytes.size() - at < header || bytes.size() - at - header < length) return;
    const std::string_view payload = bytes.substr(at + header, static_cast<std::size_t>(length));
    at += header + static_cast<std::size_t>(length);
    if (opcode == 8) {
      // Only as the last thing that came: a frame boundary misread would
      // rarely end exactly at the end of the bytes.
      const bool well_formed = final_frame && payload.size() != 1 && payload.size() <= 125;
      unread.close_frame = well_formed && at == bytes.size();
      return;
    }
    if (opcode == 1 && final_frame) unread.texts.emplace_back(payload);
  }
}

template <typename Stream>
class WebSocketChannel final : public WebSocket {
 public:
  WebSocketChannel(std::unique_ptr<websocket::stream<Stream>> stream, std::string where)
      : _stream(std::move(stream)), _where(std::move(where)) {}

  asio::awaitable<Message> read() override {
    // The buffer is reused between reads; without clearing it, the next message would be appended
    // to the last one.
    _buffer.clear();
    auto [ec, size] = co_await _stream->async_read(_buffer, use_tuple);
    // The server closing the channel: with a close frame, or by ending the
    // connection in an orderly way without one. A reset is an error.
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      co_return Message{Message::Kind::closed, {}};
    }
    if (ec) {
      throw ChannelError(ec == beast::error::timeout ? fmt::format("connection to {} timed out", _where)
                                                     : ec.message());
    }
    Message message;
    message.kind = _stream->got_text() ? Message::Kind::text : Message::Kind::binary;
    // A copy, since the buffer is overwritten by the next read.
    message.data = beast::buffers_to_string(_buffer.data());
    co_return message;
  }

  asio::awaitable<void> write_text(std::string text) override {
    _stream->text(true);
    auto [ec, size] = co_await _stream->async_write(asio::buffer(text), use_tuple);
    // A write on a channel that already failed or closed ends as aborted.
    if (ec == asio::error::operation_aborted || ec == websocket::error::closed) {
      throw ChannelError(fmt::format("cannot send to {}: the channel is closed", _where));
    }
    if (ec) {
      throw ChannelError(fmt::format("cannot send to {}: {}", _where, ec.message()));
    }
  }

  asio::awaitable<void> close() override {
    if (_stream->is_open()) {
      websocket::stream_base::timeout timeouts;
      _stream->get_option(timeouts);
      timeouts.handshake_timeout = close_timeout;
      _stream->set_option(timeouts);
      co_await _stream->async_close(websocket::close_code::normal, use_tuple);
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*_stream).socket().close(ignored);
  }

  Unread peek_unread() const override {
    Unread unread;
    auto& socket = beast::get_lowest_layer(*_stream).socket();
    if (!std::is_same_v<Stream, PlainStream> || !socket.is_open()) return unread;
    std::string bytes(64 * 1024, '\0');
    const ssize_t peeked = ::recv(socket.native_handle(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      bytes.resize(static_cast<std::size_t>(peeked));
      read_waiting_frames(bytes, unread);
    }
    return unread;
  }

 private:
  std::unique_ptr<websocket::stream<Stream>> _stream;
  std::string _where;
  beast::flat_buffer _buffer;
};

}  // namespace

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  // this->settings is needed, because the parameter of that name has been moved from by then. It
  // also relies on settings being declared before trust.
  Impl(asio::any_io_executor executor, SessionSettings settings)
      : executor(std::move(executor)), settings(std::move(settings)), trust(shared_trust(this->settings.verify)) {}

  // Connects within conn_timeout, which is set once and covers the TCP connect and the TLS
  // handshake together. An unreadable certificate file is reported here, before any traffic.
  asio::awaitable<Connection> open(const Endpoint& endpoint) {
    if (endpoint.tls) {
      if (trust->unreadable_file) {
        throw CertificateError(fmt::format("TLS failure with {}: {}", endpoint.where(), *trust->unreadable_file));
      }
      auto stream = std::make_unique<TlsStream>(executor, trust->context);
      beast::get_lowest_layer(*stream).expires_after(settings.conn_timeout);
      co_await connect_plain(beast::get_lowest_layer(*stream), endpoint);
      co_await handshake_tls(*stream, endpoint);
      co_return Connection(std::move(stream));
    }
    auto stream = std::make_unique<PlainStream>(executor);
    stream->expires_after(settings.conn_timeout);
    co_await connect_plain(*stream, endpoint);
    co_return Connection(std::move(stream));
  }

  // Removes the connection from the pool while it is in use, so two posts running at once do not
  // write to the same one. The most recently returned goes first, as it is the least likely to
  // have been closed by the server.
  std::optional<Connection> take_idle(const std::string& key) {
    auto found = idle.find(key);
    // A key stays in the map after its last connection is taken, so an empty list is as usual as a
    // missing key.
    if (found == idle.end() || found->second.empty()) {
      return std::nullopt;
    }
    Connection connection = std::move(found->second.back());
    found->second.pop_back();
    return connection;
  }

  // Headers are laid on in order: the session's defaults, then those of this request. The
  // session's credentials come last and replace any Authorization header set by either.
  http::request<http::string_body> make_request(const Endpoint& endpoint, std::string body,
                                                const Headers& extra_headers) const {
    http::request<http::string_body> request{http::verb::post, endpoint.target, 11};
    request.set(http::field::host, endpoint.host_field());
    Headers headers = settings.default_headers;
    for (const auto& [name, value] : extra_headers) {
      set_header(headers, name, value);
    }
    for (const auto& [name, value] : headers) {
      request.set(name, value);
    }
    if (settings.auth) {
      request.set(http::field::authorization, basic_authorization(*settings.auth));
    }
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it must follow the assignment of the body.
    request.prepare_payload();
    request.keep_alive(true);
    return request;
  }

  asio::awaitable<HttpResponse> post(std::string url, std::string body, Headers extra_headers) {
    auto self = shared_from_this();
    if (closed) {
      throw ConnectionError(TransportError::Kind::connection,
                            fmt::format("session is closed ({})", redact_url(url)));
    }
    const Endpoint endpoint = parse_endpoint(url);
    auto request = make_request(endpoint, std::move(body), extra_headers);

    // A kept-alive connection may have been closed by the server meanwhile:
    // then the request is sent once more on a fresh connection. Only when no
    // byte of an answer came back on it: a request the server began to answer
    // may have been carried out, and is never sent twice.
    std::optional<Connection> reused = take_idle(endpoint.key());
    Response response;
    for (;;) {
      const bool is_reused = reused.has_value();
      Connection connection;
      if (is_reused) {
        connection = std::move(*reused);
      } else {
        try {
          connection = co_await open(endpoint);
        } catch (const TransportError& failure) {
          if (failure.kind() == TransportError::Kind::timeout) throw no_answer_in_time(url, settings.conn_timeout);
          throw;
        }
      }
      reused.reset();
      bool answer_began = false;
      try {
        auto exchanged = std::visit(
            [&](auto& stream) {
              return exchange(*stream, request, url, endpoint, settings.read_timeout, settings.max_response_size,
                              answer_began);
            },
            connection);
        response = co_await std::move(exchanged);
      } catch (const TransportError& failure) {
        if (failure.kind() == TransportError::Kind::timeout) throw;
        if (is_reused && !answer_began) {
          continue;
        }
        throw;
      }
      if (response.keep_alive() && !closed) {
        lowest(connection).expires_never();
        idle[endpoint.key()].push_back(std::move(connection));
      }
      break;
    }
    HttpResponse result;
    result.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
      result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    result.body = std::move(response.body());
    co_return result;
  }

  // Upgrades a connected stream, plain or already through TLS, and hands it over to the channel it
  // returns. The endpoint is a reference, so the caller has to await this while its own copy is
  // alive, as open_websocket() does.
  template <typename Stream>
  asio::awaitable<std::unique_ptr<WebSocket>> handshake(std::unique_ptr<websocket::stream<Stream>> ws,
                                                        const Endpoint& endpoint,
                                                        std::chrono::milliseconds handshake_timeout,
                                                        std::chrono::milliseconds idle_timeout) {
    // The WebSocket keeps its own timers: the handshake time-out, and
    // keep-alive pings so that a silent peer ends the channel.
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = handshake_timeout;
    timeouts.idle_timeout = idle_timeout;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    // Copied into the decorator, which is stored in the stream and so must not refer to this
    // session's state.
    const std::optional<Auth> auth = settings.auth;
    ws->set_option(websocket::stream_base::decorator([auth](websocket::request_type& request) {
      if (auth) {
        request.set(http::field::authorization, basic_authorization(*auth));
      }
    }));
    // An incoming message above 64 MiB (67108864 bytes) makes the read fail instead of growing the
    // buffer further.
    ws->read_message_max(64 * 1024 * 1024);
    websocket::response_type response;
    // Hoisted out of the co_await: g++ 12 mishandles temporaries there.
    const std::string host_field = endpoint.host_field();
    auto [ec] = co_await ws->async_handshake(response, host_field, endpoint.target, use_tuple);
    // The server answered with something other than an upgrade. Its status goes into the
    // exception, and 401 and 403 get their own wording because changing the credentials can mend
    // them.
    if (ec == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(response.result_int());
      if (status == 401 || status == 403) {
        throw TransportError(TransportError::Kind::http_status,
                             fmt::format("the server at {} refused the credentials (HTTP {})", endpoint.where(),
                                         status),
                             status);
      }
      throw TransportError(TransportError::Kind::http_status,
                           fmt::format("the server at {} refused the WebSocket handshake (HTTP {})",
                                       endpoint.where(), status),
                           status);
    }
    if (ec) {
      throw connection_failure(endpoint, "WebSocket handshake with", ec);
    }
    co_return std::make_unique<WebSocketChannel<Stream>>(std::move(ws), endpoint.where());
  }

  // Opens a connection of its own for every channel and does not look in the idle pool: after the
  // upgrade the stream no longer speaks HTTP and could not be returned.
  asio::awaitable<std::unique_ptr<WebSocket>> open_websocket(std::string url, std::chrono::milliseconds handshake_timeout,
                                                             std::chrono::milliseconds idle_timeout) {
    auto self = shared_from_this();
    if (closed) {
      throw ConnectionError(TransportError::Kind::connection,
                            fmt::format("session is closed ({})", redact_url(url)));
    }
    const Endpoint endpoint = parse_endpoint(url);
    // The stricter limit applies to connecting: with a conn_timeout of 30 s and a
    // handshake_timeout of 10 s it is 10 s. The upgrade that follows is timed afresh by the
    // WebSocket's own handshake_timeout.
    const auto connect_timeout = std::min(settings.conn_timeout, handshake_timeout);
    if (endpoint.tls) {
      auto ws = std::make_unique<websocket::stream<TlsStream>>(executor, trust->context);
      beast::get_lowest_layer(*ws).expires_after(connect_timeout);
      co_await connect_plain(beast::get_lowest_layer(*ws), endpoint);
      // TLS belongs to the layer below the WebSocket and must be finished before the upgrade
      // request is sent through it.
      co_await handshake_tls(ws->next_layer(), endpoint);
      co_return co_await handshake(std::move(ws), endpoint, handshake_timeout, idle_timeout);
    }
    auto ws = std::make_unique<websocket::stream<PlainStream>>(executor);
    beast::get_lowest_layer(*ws).expires_after(connect_timeout);
    co_await connect_plain(beast::get_lowest_layer(*ws), endpoint);
    co_return co_await handshake(std::move(ws), endpoint, handshake_timeout, idle_timeout);
  }

  // Closes the idle connections. An exchange under way is not cut off; it finishes and then finds
  // `closed` set. Calling this again does no harm, which matters because the destructor also runs
  // after an explicit close.
  void close() {
    closed = true;
    for (auto& [key, connections] : idle) {
      for (auto& connection : connections) {
        beast::error_code ignored;
        lowest(connection).socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest(connection).socket().close(ignored);
      }
    }
    idle.clear();
  }

  asio::any_io_executor executor;
  SessionSettings settings;
  std::shared_ptr<TlsTrust> trust;
  // Holds connections between requests, none that is in use. No lock guards this map or `closed`,
  // so operations of one session must not run on several threads at once.
  std::map<std::string, std::vector<Connection>> idle;
  bool closed = false;
};

Session::Session(asio::any_io_executor executor, SessionSettings settings)
    : _impl(std::make_shared<Impl>(std::move(executor), std::move(settings))) {}

// Operations already started hold the state themselves and may go on after this; ones not yet
// started will fail as on a closed session.
Session::~Session() { _impl->close(); }

namespace {

// The awaitables start only when awaited: they keep the session's state alive
// themselves instead of relying on the Session object.
template <typename ImplPtr>
asio::awaitable<HttpResponse> post_on(ImplPtr impl, std::string url, std::string body, Headers extra_headers) {
  HttpResponse response = co_await impl->post(std::move(url), std::move(body), std::move(extra_headers));
  co_return response;
}

template <typename ImplPtr>
asio::awaitable<std::unique_ptr<WebSocket>> open_websocket_on(ImplPtr impl, std::string url,
                                                              std::chrono::milliseconds handshake_timeout,
                                                              std::chrono::milliseconds idle_timeout) {
  std::unique_ptr<WebSocket> websocket = co_await impl->open_websocket(std::move(url), handshake_timeout, idle_timeout);
  co_return websocket;
}

}  // namespace

// Not a coroutine itself: it copies the shared pointer at the call, so the returned awaitable no
// longer needs this Session object.
asio::awaitable<HttpResponse> Session::post(std::string url, std::string body, Headers extra_headers) {
  return post_on(_impl, std::move(url), std::move(body), std::move(extra_headers));
}

asio::awaitable<std::unique_ptr<WebSocket>> Session::open_websocket(std::string url,
                                                                    std::chrono::milliseconds handshake_timeout,
                                                                    std::chrono::milliseconds idle_timeout) {
  return open_websocket_on(_impl, std::move(url), handshake_timeout, idle_timeout);
}

// The reference points into the shared state and is valid while the session exists.
const SessionSettings& Session::settings() const { return _impl->settings; }
void Session::close() { _impl->close(); }
bool Session::is_closed() const { return _impl->closed; }

}  // namespace jsonrpc::asynchronous
