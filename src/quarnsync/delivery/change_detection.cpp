#include "quarnsync/delivery/change_detection.hpp"

#include "quarnsync/records/json_content.hpp"

#include <boost/json/object.hpp>

#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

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

// A member of a view against the same member of a dataset given as JSON.
bool member_equals_object(const ControllerDataset::MemberEntries& entries, const json::object& records) {
    if (entries.size() != records.size()) return false;
    for (const RecordEntry entry : entries) {
        const auto other = records.find(entry.key());
        if (other == records.end() || !content_equal(entry, &*other)) return false;
    }
    return true;
}

ContentDigest compute_digest(const ControllerDataset& dataset, DigestMemo* memo) {
    const json::object* given = dataset.given_json();
    // A dataset given as JSON in any other form than the fourteen objects
    // equals only JSON of the same content, never a view: it is digested as
    // it stands, under a mark of its own.
    if (!dataset.has_dataset_form()) {
        std::string marked = "J";
        marked.append(ContentDigest::of(*given).bytes());
        return ContentDigest::of_bytes(marked);
    }
    // Each member is a set of distinct keys with their records: the set of
    // its entries' digests stands for it in any order.
    std::string members = "D";
    std::vector<ContentDigest> digests;
    for (std::size_t index = 0; index < ControllerDataset::MEMBERS.size(); ++index) {
        digests.clear();
        const auto add_entry = [&](RecordEntry entry) {
            digests.push_back(memo != nullptr && ControllerDataset::is_shared_member(index) ? memo->digest_of(entry)
                                                                        : ContentDigest::of_entry(entry));
        };
        if (given != nullptr) {
            for (const json::key_value_pair& entry : given->at(ControllerDataset::MEMBERS[index]).get_object()) {
                add_entry(&entry);
            }
        } else {
            for (const RecordEntry entry : dataset.member(index)) add_entry(entry);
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
    // copy), and views carried over from it.
    if (left.known_equal(right)) return true;
    const json::object* left_json = left.given_json();
    const json::object* right_json = right.given_json();
    if (left_json != nullptr && right_json != nullptr) return json_content_equal(*left_json, *right_json);
    if (left_json != nullptr || right_json != nullptr) {
        const ControllerDataset& given = left_json != nullptr ? left : right;
        const ControllerDataset& view = left_json != nullptr ? right : left;
        // A view always has the fourteen members, each an object: a dataset
        // given as JSON without that form (none confirmed yet: the empty
        // object) differs from it.
        if (!given.has_dataset_form()) return false;
        for (std::size_t index = 0; index < ControllerDataset::MEMBERS.size(); ++index) {
            const json::object& records = given.given_json()->at(ControllerDataset::MEMBERS[index]).get_object();
            if (!member_equals_object(view.member(index), records)) return false;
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
