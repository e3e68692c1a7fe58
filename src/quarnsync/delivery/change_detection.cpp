#include "quarnsync/delivery/change_detection.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnsync {

const bool* ComparisonMemo::find(RecordEntry left, RecordEntry right) const {
    const auto found = _outcomes.find(left);
    return found != _outcomes.end() && found->second.first == right ? &found->second.second : nullptr;
}

void ComparisonMemo::remember(RecordEntry left, RecordEntry right, bool equal) {
    _outcomes.insert_or_assign(left, std::make_pair(right, equal));
}

const ContentDigest& DigestMemo::digest_of(RecordEntry entry) {
    const auto [found, added] = _digests.try_emplace(entry);
    if (added) found->second = ContentDigest::of_entry(entry);
    return found->second;
}

void DigestMemo::over(const std::shared_ptr<const ControllerDataset::Inputs>& inputs) {
    if (inputs == _inputs) return;
    // Records and places of other inputs: those known stand for other records.
    _digests.clear();
    for (Placed& placed : _placed) {
        placed.digests.clear();
        placed.known.clear();
    }
    _inputs = inputs;
}

const ContentDigest& DigestMemo::digest_at(std::size_t member, std::uint32_t position, RecordEntry entry) {
    Placed& placed = _placed[member];
    if (position >= placed.known.size()) {
        const std::size_t size = std::max<std::size_t>(position + 1, placed.known.size() * 2);
        placed.digests.resize(size);
        placed.known.resize(size, false);
    }
    if (!placed.known[position]) {
        placed.digests[position] = ContentDigest::of_entry(entry);
        placed.known[position] = true;
    }
    return placed.digests[position];
}

namespace {

bool records_equal(RecordEntry left, RecordEntry right, ComparisonMemo* memo) {
    if (memo == nullptr) return content_equal(left, right);
    if (const bool* known = memo->find(left, right)) return *known;
    const bool equal = content_equal(left, right);
    memo->remember(left, right, equal);
    return equal;
}

// Two members hold the same keys with records of equal content. Entries are
// compared position by position while their keys agree (the usual case, the
// same assembly over the same maps); records shared by both are equal without
// a look inside.
bool members_equal(const ControllerDataset::MemberEntries& left,
                   const ControllerDataset::MemberEntries& right,
                   ComparisonMemo* memo) {
    if (left.size() != right.size()) return false;
    std::size_t position = 0;
    for (; position < left.size(); ++position) {
        const RecordEntry a = left[position];
        const RecordEntry b = right[position];
        if (a == b || same_view(a, b)) continue;
        if (a.key() != b.key()) break;
        if (!records_equal(a, b, memo)) return false;
    }
    if (position == left.size()) return true;

    // The orders differ from here on: match the rest by key.
    std::unordered_map<std::string_view, RecordEntry> others;
    others.reserve(right.size() - position);
    for (std::size_t index = position; index < right.size(); ++index) {
        others.emplace(right[index].key(), right[index]);
    }
    for (std::size_t index = position; index < left.size(); ++index) {
        const auto found = others.find(left[index].key());
        if (found == others.end() || !records_equal(left[index], found->second, memo)) return false;
    }
    return true;
}

ContentDigest compute_digest(const ControllerDataset& dataset, DigestMemo* memo) {
    // The empty object, without members, under a mark of its own: unlike
    // every dataset, one of fourteen empty members included.
    if (dataset.empty()) return ContentDigest::of_bytes("E");
    // Each member is a set of distinct keys with their records: the set of
    // its entries' digests stands for it in any order.
    std::string members = "D";
    std::vector<ContentDigest> digests;
    if (memo != nullptr) memo->over(dataset.inputs());
    for (std::size_t index = 0; index < ControllerDataset::MEMBERS.size(); ++index) {
        digests.clear();
        const bool shared = memo != nullptr && ControllerDataset::is_shared_member(index);
        const ControllerDataset::MemberEntries entries = dataset.member(index);
        if (shared && ControllerDataset::placed(index)) {
            const std::span<const std::uint32_t> positions = dataset.positions(index);
            for (std::size_t place = 0; place < entries.size(); ++place) {
                digests.push_back(memo->digest_at(index, positions[place], entries[place]));
            }
        } else {
            for (const RecordEntry entry : entries) {
                digests.push_back(shared ? memo->digest_of(entry) : ContentDigest::of_entry(entry));
            }
        }
        members.append(ContentDigest::of_set(std::move(digests)).bytes());
    }
    return ContentDigest::of_bytes(members);
}

}  // namespace

const ContentDigest& dataset_digest(const ControllerDataset& dataset, DigestMemo* memo) {
    std::optional<ContentDigest>& known = dataset.known_digest();
    if (!known) known = compute_digest(dataset, memo);
    return *known;
}

bool content_equal(const ControllerDataset& left, const ControllerDataset& right, ComparisonMemo* memo) {
    // Copies of one dataset (a table given again, a controller's confirmed
    // copy), and views rebound from it without changes.
    if (left.known_equal(right)) return true;
    // The empty object (nothing confirmed yet) equals only itself.
    if (left.empty() || right.empty()) return left.empty() == right.empty();
    // A dataset rebound with changes from the other differs from it at most
    // in the records that changed, at the same places in both.
    const ControllerDataset::ChangedPositions* changed = left.changed_since(right);
    if (changed == nullptr) changed = right.changed_since(left);
    if (changed != nullptr) {
        for (std::size_t index = 0; index < ControllerDataset::MEMBERS.size(); ++index) {
            if (!changed->any(index)) continue;
            if (changed->replaced[index]) {
                ComparisonMemo* member_memo = ControllerDataset::is_shared_member(index) ? memo : nullptr;
                if (!members_equal(left.member(index), right.member(index), member_memo)) return false;
                continue;
            }
            const std::span<const std::uint32_t> positions = left.positions(index);
            const ControllerDataset::MemberEntries left_entries = left.member(index);
            const ControllerDataset::MemberEntries right_entries = right.member(index);
            for (std::size_t place = 0; place < positions.size(); ++place) {
                if (changed->contains(index, positions[place]) &&
                    !content_equal(left_entries[place], right_entries[place])) {
                    return false;
                }
            }
        }
        return true;
    }
    for (std::size_t index = 0; index < ControllerDataset::MEMBERS.size(); ++index) {
        ComparisonMemo* member_memo = ControllerDataset::is_shared_member(index) ? memo : nullptr;
        if (!members_equal(left.member(index), right.member(index), member_memo)) return false;
    }
    return true;
}

}  // namespace quarnsync
