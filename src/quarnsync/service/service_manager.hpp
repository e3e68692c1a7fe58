#pragma once

#include "quarnsync/service/settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quarnsync {

// The supervisor that started the service, when it is systemd with
// Type=notify: it names a datagram socket in NOTIFY_SOCKET and waits for
// "READY=1" before it counts the service as started. Without NOTIFY_SOCKET
// every notification is a no-op.
class ServiceManager {
public:
    explicit ServiceManager(const Environment& environment = process_environment);

    // Whether a supervisor listens (NOTIFY_SOCKET is set).
    bool listening() const { return _socket.has_value(); }
    // The service does its work from now on (sent once).
    void notify_ready();
    // A one-line status for the operator ("STATUS=").
    void notify_status(std::string_view line);
    // The orderly end has begun.
    void notify_stopping();

private:
    // A failure to send is logged, never raised: the service works the same
    // without a supervisor that listens.
    void _send(std::string_view state);

    std::optional<std::string> _socket;
    bool _ready_sent = false;
};

}  // namespace quarnsync
