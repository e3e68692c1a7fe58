#include "quarnsync/preparations/authpoints.hpp"

#include "quarnsync/service/log.hpp"

namespace quarnsync {

RecordMap prepare_authpoints(const RowTable& authpoints) {
    log::debug("prepare_authpoints");
    return key_by_id(authpoints, "AuthorizationPoints");
}

GroupedRecordMap prepare_accesspoint_authpoints(const RowTable& authpoints) {
    return group_by(authpoints, "accessPointId", "AuthorizationPoints");
}

}  // namespace quarnsync
