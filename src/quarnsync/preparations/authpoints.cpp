#include "quarnsync/preparations/authpoints.hpp"

#include "quarnsync/log.hpp"

namespace quarnsync {

RecordMap prepare_authpoints(const boost::json::array& authpoints) {
    log::debug("prepare_authpoints");
    return key_by_id(authpoints, "AuthorizationPoints");
}

GroupedRecordMap prepare_accesspoint_authpoints(const boost::json::array& authpoints) {
    return group_by(authpoints, "accessPointId", "AuthorizationPoints");
}

}  // namespace quarnsync
