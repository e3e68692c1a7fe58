#pragma once

#include "quarnsync/server/management_server.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace quarnsync {

// The management server's system information: fetched when the service
// starts, where it must show a software version that can serve this system,
// and sent to every controller with its dataset.
class ServerSystemInfo {
public:
    explicit ServerSystemInfo(ManagementServer server) : _rpc(server) {}

    // Fetches the server's system information and fails with
    // ServerVersionError when the server's software is too old.
    void check_version();
    // The same, but a version that is too old is not written to the
    // server's event log: a look that leaves the server as it is.
    void check_version_without_event();

    // Empty until check_version, and when the server gives no object.
    const boost::json::object& fields() const { return _systeminfo; }

private:
    // Fetches the system information; the server's version when it is too
    // old, nullopt when it serves.
    std::optional<std::string> _fetch_too_old_version();

    ManagementServer _rpc;
    boost::json::object _systeminfo;
};

}  // namespace quarnsync
