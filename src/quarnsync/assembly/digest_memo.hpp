#pragma once

#include "quarnsync/records/content_digest.hpp"
#include "quarnsync/records/record_entry.hpp"

#include <unordered_map>

namespace quarnsync {

// Digests of records, kept over the datasets of one table: a user, its codes
// and media stand in every dataset that holds the user, and need digesting
// only once. Valid while the records live.
class DigestMemo {
public:
    // The digest of the entry (key and record), computed at its first request.
    const ContentDigest& digest_of(RecordEntry entry);

private:
    std::unordered_map<RecordEntry, ContentDigest> _digests;
};

}  // namespace quarnsync
