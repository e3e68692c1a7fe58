#include "quarnsync/preparations/credentials.hpp"

#include "quarnsync/log.hpp"

namespace quarnsync {

GroupedRecordMap prepare_user_codes(const boost::json::array& codes) {
    log::debug("prepare_user_codes");
    return group_by(codes, "userId", "Codes");
}

GroupedRecordMap prepare_user_media(const boost::json::array& media) {
    log::debug("prepare_user_media");
    return group_by(media, "userId", "Media");
}

}  // namespace quarnsync
