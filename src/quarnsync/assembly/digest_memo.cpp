/*
 * Computes an entry's digest at its first request and returns the stored one afterwards.
 */
#include "quarnsync/assembly/digest_memo.hpp"

namespace quarnsync {

const ContentDigest& DigestMemo::digest_of(RecordEntry entry) {
    const auto [found, added] = _digests.try_emplace(entry);
    if (added) found->second = ContentDigest::of_entry(entry);
    return found->second;
}

}  // namespace quarnsync
