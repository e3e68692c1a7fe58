#pragma once

#include "quarnsync/server/management_server.hpp"

#include <boost/json/object.hpp>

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

    // Empty until check_version, and when the server gives no object.
    const boost::json::object& fields() const { return _systeminfo; }

private:
    ManagementServer _rpc;
    boost::json::object _systeminfo;
};

}  // namespace quarnsync
