#pragma once

#include "quarnsync/codes.hpp"
#include "quarnsync/server/management_server.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace quarnsync {

// The entries the updater makes in the server's event log about an access
// point; the operator can dismiss each of them.
class EventLog {
public:
    explicit EventLog(ManagementServer server) : _rpc(server) {}

    // `templ` names its placeholders with "$"; `params` maps them to their values.
    void log_event(std::string_view templ, const boost::json::object& params, Log::Level level,
                   const boost::json::value& accesspoint_id) const;
    // The same with a message and a level as a controller sent them, passed on unchanged.
    void log_event(const boost::json::value& message, const boost::json::object& params,
                   const boost::json::value& level, const boost::json::value& accesspoint_id) const;

private:
    ManagementServer _rpc;
};

}  // namespace quarnsync
