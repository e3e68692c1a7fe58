#pragma once

#include "quarnsync/assembly/digest_memo.hpp"
#include "quarnsync/records/record_entry.hpp"

#include <unordered_map>
#include <utility>

namespace quarnsync {

// Outcomes of record comparisons, kept over the comparisons of one table of
// datasets with the confirmed ones: a user, its codes and media stand in
// every dataset that holds the user, and need comparing only once. Valid
// while the compared datasets live.
class ComparisonMemo {
public:
    // The outcome for the pair, or null when it was not compared yet.
    const bool* find(RecordEntry left, RecordEntry right) const;
    void remember(RecordEntry left, RecordEntry right, bool equal);

    // The digests of records learnt over the same table, for datasets that
    // are compared with a digest.
    DigestMemo& digests() { return _digests; }

private:
    DigestMemo _digests;
    std::unordered_map<RecordEntry, std::pair<RecordEntry, bool>> _outcomes;
};

}  // namespace quarnsync
