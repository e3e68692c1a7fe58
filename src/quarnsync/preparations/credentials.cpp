#include "quarnsync/preparations/credentials.hpp"

#include "quarnsync/log.hpp"

namespace quarnsync {

GroupedEntries prepare_user_codes(const boost::json::array& codes) {
    log::debug("prepare_user_codes");
    return group_rows(codes, "userId", "Codes");
}

GroupedEntries prepare_user_media(const boost::json::array& media) {
    log::debug("prepare_user_media");
    return group_rows(media, "userId", "Media");
}

}  // namespace quarnsync
