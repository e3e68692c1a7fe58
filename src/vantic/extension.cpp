#include "vantic/extension.hpp"

#include "jsonrpc/asynchronous/session.hpp"
#include "support/control_characters.hpp"
#include "vantic/notifications.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <utility>

namespace vantic {

namespace asio = boost::asio;
namespace json = boost::json;
using jsonrpc::asynchronous::WebSocket;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One frame as the reader hands it over, read as a notification when it is a
// text, or the failure that ended reading.
struct Frame {
    WebSocket::Message message;
    Notification notification;
    std::exception_ptr failure;
    // A text that breaks the protocol; it ends the session where it is handled.
    std::exception_ptr notification_failure;
    bool last() const { return failure || message.kind == WebSocket::Message::Kind::closed; }
    bool ends_session() const {
        return last() || notification_failure || notification.kind == Notification::Kind::about_to_quit;
    }
};
using FrameChannel = asio::experimental::channel<void(boost::system::error_code, Frame)>;

// Reads frames one at a time and hands each over through the channel. The
// read stays pending while the session writes its unregister frames and closes
// the channel, which a cancelled read would not allow. A frame that ends the
// session is announced at once, before it is handed over: whatever holds the
// loop meanwhile learns of the end without waiting for its turn.
// Once the session stops listening (`listening` false), its own close is no end to announce.
asio::awaitable<void> read_frames(std::shared_ptr<WebSocket> websocket, std::shared_ptr<FrameChannel> frames,
                                  std::function<void()> ending, std::shared_ptr<const bool> listening) {
    for (;;) {
        Frame frame;
        try {
            frame.message = co_await websocket->read();
            if (frame.message.kind == WebSocket::Message::Kind::text) {
                try {
                    frame.notification = parse_notification(frame.message.data);
                } catch (...) {
                    frame.notification_failure = std::current_exception();
                }
            }
        } catch (...) {
            frame.failure = std::current_exception();
        }
        if (frame.ends_session() && ending && *listening) ending();
        const bool last = frame.last();
        auto [ec] = co_await frames->async_send(boost::system::error_code{}, std::move(frame), use_tuple);
        if (ec || last) {
            co_return;
        }
    }
}

// Whether the calling coroutine has been asked to stop, whether or not the
// operation it waited on ended early for it.
asio::awaitable<bool> is_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// The base of the derived addresses. A trailing "/" is dropped, so that
// "http://host:8332/" does not give "http://host:8332//rpc".
std::string with_scheme(const std::string& hostaddr) {
    std::string address = hostaddr.find("://") == std::string::npos ? "http://" + hostaddr : hostaddr;
    if (address.ends_with('/')) address.pop_back();
    return address;
}

json::array names(const std::vector<std::string>& models) {
    json::array list;
    for (const auto& model : models) list.emplace_back(model);
    return list;
}

}  // namespace

const std::vector<std::string>& BaseExtension::default_models() {
    static const std::vector<std::string> models{
        "Codes",
        "Media",
        "Rights",
        "UsersGroups",
        "UserGroupRelations",
        "AccessPoints",
        "AuthorizationPoints",
        "AuthorizationPointRelations",
        "TimeProfiles",
        "TimeSlots",
        "HolidayCalendars",
        "Holidays",
        "Properties",
        "UserPropertyData",
        "AccessPointPropertyData",
        "AuthPointPropertyData",
        "SystemPropertyData",
    };
    return models;
}

BaseExtension::BaseExtension(asio::any_io_executor executor, std::string hostaddr, std::string name,
                             std::string version, std::optional<jsonrpc::Auth> auth,
                             std::vector<std::string> models, ClientFactory jsonrpc_client_class,
                             jsonrpc::ClientOptions jsonrpc_client_options)
    : _executor(std::move(executor)),
      _hostaddr(std::move(hostaddr)),
      _name(std::move(name)),
      _version(std::move(version)),
      _auth(std::move(auth)),
      _models(models.empty() ? default_models() : std::move(models)),
      _jsonrpc_client_class(jsonrpc_client_class ? std::move(jsonrpc_client_class)
                                                 : non_blocking_client_class()),
      _jsonrpc_client_options(std::move(jsonrpc_client_options)),
      _rpc(_create_rpc()) {}

BaseExtension::~BaseExtension() = default;

std::string BaseExtension::rpc_address() const { return with_scheme(_hostaddr) + "/rpc"; }

std::string BaseExtension::websocket_address() const {
    std::string address = with_scheme(_hostaddr);
    if (const auto http = address.find("http"); http != std::string::npos) {
        address.replace(http, 4, "ws");
    }
    return address + "/ws";
}

RpcCall BaseExtension::rpc() const { return RpcCall(_rpc, "Vantic"); }

RpcWrapper BaseExtension::get_rpc() { return RpcWrapper(*this); }

std::shared_ptr<jsonrpc::JsonRpcClientBase> BaseExtension::_create_rpc() const {
    jsonrpc::ClientOptions options = _jsonrpc_client_options;
    options.url = rpc_address();
    options.auth = _auth;
    return _jsonrpc_client_class(_executor, options);
}

asio::awaitable<void> BaseExtension::on_model_changed(std::string, json::array) { co_return; }
asio::awaitable<void> BaseExtension::on_host_address_changed(std::string) { co_return; }
asio::awaitable<void> BaseExtension::on_about_to_quit() { co_return; }
asio::awaitable<void> BaseExtension::on_registered() { co_return; }

// The frames are built before the first co_await: g++ 12 mishandles braced
// initializer lists inside co_await expressions.
asio::awaitable<void> BaseExtension::_register(WebSocket& websocket) {
    json::array observer;
    observer.emplace_back(names(_models));
    json::array extension;
    extension.emplace_back(_name);
    extension.emplace_back(_version);
    std::string first = notification_frame("registerObserver", std::move(observer));
    std::string second = notification_frame("registerExtension", std::move(extension));
    co_await websocket.write_text(std::move(first));
    co_await websocket.write_text(std::move(second));
    co_await on_registered();
}

asio::awaitable<void> BaseExtension::_unregister(WebSocket& websocket) {
    json::array observer;
    observer.emplace_back(names(_models));
    json::array extension;
    extension.emplace_back(_name);
    std::string first = notification_frame("unregisterObserver", std::move(observer));
    std::string second = notification_frame("unregisterExtension", std::move(extension));
    co_await websocket.write_text(std::move(first));
    co_await websocket.write_text(std::move(second));
}

asio::awaitable<void> BaseExtension::process_notifications() {
    // Cancellation is observed where the session can act on it (connecting,
    // waiting for a frame, inside a hook); the clean-up after it must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        const bool restart = co_await _session();
        if (!restart) break;
    }
}

// g++ 12 takes the coroutine frame's own operator delete for a mismatch with
// the aligned allocation behind Asio's frame allocator once this frame grows
// past a size; the pair is Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> BaseExtension::_session() {
    auto executor = co_await asio::this_coro::executor;

    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;

    jsonrpc::asynchronous::Session session(
        executor, {.auth = _auth, .conn_timeout = _handshake_timeout, .read_timeout = _handshake_timeout});
    std::shared_ptr<WebSocket> websocket;

    // Connecting and registering: a cancellation goes on at once. Not every
    // step of connecting ends early when cancelled (name resolution runs to
    // its end), so a cancellation that arrived meanwhile is looked for before
    // registering: a session that goes on to listen would wait for ever.
    std::exception_ptr failure;
    bool cancelled_before_registering = false;
    try {
        std::string address = websocket_address();
        websocket =
            co_await session.open_websocket(std::move(address), _handshake_timeout, _keepalive_timeout);
        cancelled_before_registering = cancellation.cancelled() != asio::cancellation_type::none;
        if (!cancelled_before_registering) co_await _register(*websocket);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || cancelled_before_registering) {
        const bool cancelled = co_await is_cancelled();
        if (websocket) {
            co_await asio::this_coro::reset_cancellation_state();
            co_await websocket->close();
        }
        session.close();
        if (cancelled) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        std::rethrow_exception(failure);
    }

    // Listening.
    auto frames = std::make_shared<FrameChannel>(executor, 0);
    auto reader_finished = std::make_shared<bool>(false);
    auto reader_done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    _listening = websocket;
    auto listening = std::make_shared<bool>(true);
    asio::co_spawn(executor, read_frames(websocket, frames, _ending_handler, listening),
                   [reader_finished, reader_done](std::exception_ptr) {
                       *reader_finished = true;
                       reader_done->cancel();
                   });

    // Registered from here on: a cancellation, whenever it arrived, is
    // answered by unregistering once.
    bool restart = false;
    bool cancelled = false;
    bool unregistered = false;
    try {
        for (;;) {
            // A cancellation that arrived while the session was not waiting
            // (registering, or inside a hook that did not wait) is not seen by
            // the next receive.
            if (cancellation.cancelled() != asio::cancellation_type::none) {
                cancelled = true;
                break;
            }
            auto [ec, frame] = co_await frames->async_receive(use_tuple);
            if (ec) {
                cancelled = true;
                break;
            }
            if (frame.failure) {
                try {
                    std::rethrow_exception(frame.failure);
                } catch (const std::exception& error) {
                    std::cout << "ERROR: " << support::escape_control_characters(error.what()) << std::endl;
                }
                break;
            }
            if (frame.message.kind == WebSocket::Message::Kind::closed) {
                break;
            }
            if (frame.message.kind != WebSocket::Message::Kind::text) {
                continue;
            }
            if (frame.notification_failure) std::rethrow_exception(frame.notification_failure);
            Notification notification = std::move(frame.notification);
            if (notification.kind == Notification::Kind::host_address_changed) {
                _hostaddr = notification.host_address;
                _rpc = _create_rpc();
                co_await on_host_address_changed(_hostaddr);
                restart = true;
                break;
            }
            if (notification.kind == Notification::Kind::about_to_quit) {
                co_await on_about_to_quit();
                unregistered = true;
                co_await _unregister(*websocket);
                break;
            }
            if (notification.kind == Notification::Kind::model_changed) {
                const bool system_properties = notification.source == "SystemPropertyData";
                try {
                    co_await on_model_changed(std::move(notification.source),
                                              std::move(notification.details));
                } catch (const jsonrpc::asynchronous::ConnectionError&) {
                    if (!system_properties) throw;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A hook or a write that ended with our cancellation counts as cancelled.
    const bool cancelled_meanwhile = co_await is_cancelled();
    if (!cancelled && cancelled_meanwhile) {
        cancelled = true;
        failure = nullptr;
    }

    _listening.reset();
    *listening = false;
    // The end of a session that does not restart is the end of whatever it
    // serves, however it came (a cancellation included).
    if (!restart && _ending_handler) _ending_handler();
    co_await asio::this_coro::reset_cancellation_state();
    if (cancelled && !unregistered) {
        try {
            co_await _unregister(*websocket);
        } catch (...) {
            // The channel is already failing: that failure replaces the cancellation.
            failure = std::current_exception();
        }
    }
    co_await websocket->close();
    // The reader may hold a frame that came after the session stopped
    // receiving (a notification after the quit, the peer's close): closing the
    // channel wakes receivers only, so the waiting send is cancelled as well.
    frames->close();
    frames->cancel();
    if (!*reader_finished) {
        co_await reader_done->async_wait(use_tuple);
    }
    session.close();

    if (failure) {
        std::rethrow_exception(failure);
    }
    if (cancelled) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return restart;
}
#pragma GCC diagnostic pop

bool BaseExtension::end_waiting_unread() const {
    if (!_listening) return false;
    const WebSocket::Unread unread = _listening->peek_unread();
    // A connection that merely dropped is left to whatever waits on the server
    // to find: a fetch that fails then fails the service, as it should.
    if (unread.close_frame) return true;
    for (const std::string& text : unread.texts) {
        try {
            if (parse_notification(text).kind == Notification::Kind::about_to_quit) return true;
        } catch (...) {
            // A frame that breaks the protocol ends the session as well.
            return true;
        }
    }
    return false;
}

void BaseExtension::run(asio::io_context& loop) {
    asio::cancellation_signal cancel;
    asio::signal_set interrupt(loop, SIGINT);
    interrupt.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
    std::exception_ptr failure;
    asio::co_spawn(loop, process_notifications(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                       failure = error;
                       interrupt.cancel();
                   }));
    loop.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            if (error.code() != asio::error::operation_aborted) throw;
        }
    }
}

}  // namespace vantic
