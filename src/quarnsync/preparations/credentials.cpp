#include "quarnsync/preparations/credentials.hpp"

#include "quarnsync/service/log.hpp"

namespace quarnsync {

GroupedEntries prepare_user_codes(const RowTable& codes, const GroupedEntries* previous) {
    log::debug("prepare_user_codes");
    return group_rows(codes, "userId", "Codes", previous);
}

GroupedEntries prepare_user_media(const RowTable& media, const GroupedEntries* previous) {
    log::debug("prepare_user_media");
    return group_rows(media, "userId", "Media", previous);
}

}  // namespace quarnsync
