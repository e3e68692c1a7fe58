/*
 * Sends state assignments to the supervisor's datagram socket. The constructor reads the socket's
 * name once; the notify methods build their text and pass it to _send, which opens a new socket
 * for each message.
 */
#include "quarnsync/service/service_manager.hpp"

#include "quarnsync/service/log.hpp"
#include "support/descriptor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace quarnsync {

using support::Descriptor;

ServiceManager::ServiceManager(const Environment& environment) : _socket(environment("NOTIFY_SOCKET")) {
    // An empty name counts as unset, which also lets _send call front() on the name.
    if (_socket && _socket->empty()) _socket.reset();
}

void ServiceManager::notify_ready() {
    if (_ready_sent) return;
    // Set before the sending, so a failed attempt is not repeated by a later call.
    _ready_sent = true;
    _send("READY=1");
}

void ServiceManager::notify_status(std::string_view line) {
    if (!_socket) return;
    // One line: a line feed would start another assignment.
    std::string state = "STATUS=";
    for (const char c : line) state += (c == '\n' || c == '\r') ? ' ' : c;
    _send(state);
}

void ServiceManager::notify_stopping() { _send("STOPPING=1"); }

void ServiceManager::_send(std::string_view state) {
    if (!_socket) return;
    // A path, or "@name" for a name in the abstract namespace.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = *_socket;
    if ((name.front() != '/' && name.front() != '@') || name.size() >= sizeof(address.sun_path)) {
        log::warning("Cannot notify the service manager: unusable NOTIFY_SOCKET %r", name);
        return;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    // An abstract name has no terminator, so the length marks its end: "@abc" counts 4 bytes
    // beyond the offset of sun_path, the first of them the zero that replaced "@".
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

    const Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0 ||
        ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 length) < 0) {
        log::warning("Cannot notify the service manager at %s: %s", name, std::strerror(errno));
    }
}

}  // namespace quarnsync
