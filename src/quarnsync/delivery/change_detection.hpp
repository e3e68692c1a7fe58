#pragma once

#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/delivery/content_digest.hpp"
#include "quarnsync/records/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// Whether a controller's dataset differs from the one it last confirmed: by
// content (members in any order, 1 and 1.0 alike, lists in order), compared
// record by record or, for a controller that stays behind, by digest.
namespace quarnsync {

// Digests of records, kept over the datasets of one table: a user, its codes
// and media stand in every dataset that holds the user, and need digesting
// only once. Valid while the records live.
class DigestMemo {
public:
    // The digests asked for from here on are of entries of datasets over
    // `inputs`: those known of other inputs are forgotten.
    void over(const std::shared_ptr<const ControllerDataset::Inputs>& inputs);
    // The digest of the entry (key and record), computed at its first request.
    const ContentDigest& digest_of(RecordEntry entry);
    // The same for the entry at `position` of a member held by position
    // (ControllerDataset::placed): found by its place instead of a look-up.
    const ContentDigest& digest_at(std::size_t member, std::uint32_t position, RecordEntry entry);

private:
    std::unordered_map<RecordEntry, ContentDigest> _digests;
    // By member, the digests of the entries by place among the inputs', and whether each is known.
    struct Placed {
        std::vector<ContentDigest> digests;
        std::vector<bool> known;
    };
    // Held, so that no other records can come at the addresses of those
    // known, nor other inputs at theirs, while their places are known.
    std::shared_ptr<const ControllerDataset::Inputs> _inputs;
    std::array<Placed, ControllerDataset::MEMBERS.size()> _placed;
};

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

// The digest of the dataset's content: two datasets have equal digests
// exactly when content_equal holds for them (but for a collision of
// SHA-256). Each member is the set of its entries' digests. Computed once
// and kept with the dataset, its copies and the views rebound from it without changes.
// `memo` may carry the digests of shared records over the datasets of one
// table.
const ContentDigest& dataset_digest(const ControllerDataset& dataset, DigestMemo* memo = nullptr);

// Equality of content: the same members with the same keys, records equal
// as JSON content whatever the order of entries and fields.
bool content_equal(const ControllerDataset& left, const ControllerDataset& right, ComparisonMemo* memo = nullptr);

}  // namespace quarnsync
