#pragma once

#include "jsonrpc/client_base.hpp"
#include "jsonrpc/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The non-blocking HTTP client beneath the asynchronous JSON-RPC transport and
// the notification channel: a session with default headers, Basic
// credentials, connect and read time-outs, kept-alive connections, and
// WebSocket channels opened through it. HTTPS and WSS verify the peer against
// the system's trusted certificates or a given file of them, with SNI and
// host-name verification. Failures of a POST carry the same texts as those of
// the blocking session.
namespace jsonrpc::asynchronous {

struct SessionSettings {
    Headers default_headers{};
    std::optional<Auth> auth{};
    std::chrono::milliseconds conn_timeout{30000};
    std::chrono::milliseconds read_timeout{30000};
    // The largest answer body taken, in bytes.
    std::uint64_t max_response_size = default_max_response_size;
    // A file of trusted certificates for HTTPS and WSS; the system's when absent.
    std::optional<std::string> verify{};
};

// One WebSocket channel. At most one read and one write may be outstanding at
// a time; `close` may run while a read is pending, which then ends.
class WebSocket {
public:
    struct Message {
        enum class Kind { text, binary, closed };
        Kind kind = Kind::closed;
        std::string data;
    };

    virtual ~WebSocket() = default;

    // The next data message; control frames are handled beneath (pings are
    // answered). A close by the peer gives a message of kind `closed`; any other
    // failure of the channel (including a peer that stopped answering the
    // keep-alive pings) raises a ChannelError.
    virtual boost::asio::awaitable<Message> read() = 0;
    virtual boost::asio::awaitable<void> write_text(std::string text) = 0;
    // Sends a close frame and waits for the peer's, a short while at most
    // (a peer that stopped answering does not hold the close); never raises.
    virtual boost::asio::awaitable<void> close() = 0;

    // What waits on the connection unread, seen without reading it, for code
    // that holds the event loop and cannot read: on a plain connection (TLS
    // hides them) the complete frames that wait.
    struct Unread {
        bool close_frame = false;
        std::vector<std::string> texts;
    };
    virtual Unread peek_unread() const = 0;
};

// The connection failures of this client: no connection could be made (TLS
// included), it dropped, or the answer did not come in time.
class ConnectionError : public TransportError {
public:
    using TransportError::TransportError;
};

class ChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    Session(boost::asio::any_io_executor executor, SessionSettings settings);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // POSTs `body` to `url` with the session's default headers, its credentials
    // and `extra_headers` (which replace defaults of the same name). The read
    // time-out bounds each wait, and is the window of the answer's pace
    // (AnswerPace). Raises ConnectionError when no answer comes or it arrives
    // too slowly, and a TransportError (too_large) for an answer over
    // max_response_size.
    boost::asio::awaitable<HttpResponse> post(std::string url, std::string body, Headers extra_headers = {});

    // Opens a WebSocket at a ws:// or wss:// address. The handshake carries the
    // Basic credentials and no other header of the session's. Raises
    // ConnectionError when the server cannot be reached or does not complete the
    // handshake within `handshake_timeout`, and a TransportError with the HTTP
    // status when it refuses the handshake.
    boost::asio::awaitable<std::unique_ptr<WebSocket>> open_websocket(
        std::string url, std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10),
        std::chrono::milliseconds idle_timeout = std::chrono::seconds(40));

    const SessionSettings& settings() const;
    // Closes the kept-alive connections; later requests fail.
    void close();
    bool is_closed() const;

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
};

}  // namespace jsonrpc::asynchronous
