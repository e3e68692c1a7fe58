#pragma once

#include "quarnsync/delivery/created_authpoints.hpp"
#include "quarnsync/delivery/event_log.hpp"
#include "quarnsync/server/management_server.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quarnsync {

// Keeps the authorization points of a controller's access point at the server
// in step with the access objects that the controller reports.
class AuthpointReconciliation {
public:
    AuthpointReconciliation(ManagementServer server, bool keep_default_authpoint, bool keep_inexistent_authpoints);

    // Checks a controller's "accessobjects" before anything is written for
    // it: a list of objects, each with a "name" that is a text and an "aoid"
    // that is a text, a number, null or missing. Throws ControllerAnswerError
    // naming the first entry that is not.
    static void check_access_objects(const boost::json::value& access_objects);

    // Mirrors the controller's access objects as the authorization points of
    // the dataset's access point: deletes, renames and creates them. A point
    // in `created` counts as mirroring its access object: it is completed
    // (AOID) and renamed, never created again; new points are added to it.
    // A list that check_access_objects refuses changes nothing.
    void update_authpoints(const boost::json::object& controller, const boost::json::array& access_objects,
                           CreatedAuthpoints& created) const;

private:
    ManagementServer _rpc;
    EventLog _events;
    // Whether a point without an AOID, and one whose access object the
    // controller no longer reports, stay.
    bool _keep_default_authpoint;
    bool _keep_inexistent_authpoints;
};

}  // namespace quarnsync
