#pragma once

#include "quarnsync/delivery/event_log.hpp"
#include "quarnsync/server/management_server.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace quarnsync {

// Creates property definitions at the server: the updater's own below
// /Properties/Controller, and the user-class ones that controllers ask for.
class PropertyDefinitions {
public:
    explicit PropertyDefinitions(ManagementServer server);

    // Creates the user-class definitions that the controller lists and the
    // server lacks. `properties` is a list or null. A label that is not one
    // plain name (empty, ".", "..", or holding "/") fails the whole list with
    // ControllerAnswerError before any call.
    void update_properties(const boost::json::object& controller, const boost::json::value& properties) const;

    // Creates the controller property definitions that `properties` (a
    // dataset's "properties") lacks; true when a create call succeeded.
    bool check_properties(const boost::json::object& properties) const;
    // The paths of the controller property definitions below the folder
    // /Properties/Controller that `properties` lacks, which check_properties
    // would create; asks the server nothing.
    static std::vector<std::string> missing_properties(const boost::json::object& properties);

private:
    ManagementServer _rpc;
    EventLog _events;
};

}  // namespace quarnsync
