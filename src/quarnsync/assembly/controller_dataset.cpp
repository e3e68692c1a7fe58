#include "quarnsync/assembly/controller_dataset.hpp"

#include "quarnsync/records/json_content.hpp"
#include "quarnsync/records/json_text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

std::size_t member_index(std::string_view name) {
    const auto found = std::find(ControllerDataset::MEMBERS.begin(), ControllerDataset::MEMBERS.end(), name);
    return static_cast<std::size_t>(found - ControllerDataset::MEMBERS.begin());
}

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
bool members_equal(std::span<const ControllerDataset::Entry> left,
                   std::span<const ControllerDataset::Entry> right,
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
bool member_equals_object(std::span<const ControllerDataset::Entry> entries, const json::object& records) {
    if (entries.size() != records.size()) return false;
    for (const RecordEntry entry : entries) {
        const auto other = records.find(entry.key());
        if (other == records.end() || !content_equal(entry, &*other)) return false;
    }
    return true;
}

// Whether a dataset given as JSON has exactly the fourteen members, each an object.
bool has_dataset_form(const json::object& dataset) {
    if (dataset.size() != ControllerDataset::MEMBERS.size()) return false;
    for (const std::string_view name : ControllerDataset::MEMBERS) {
        const json::value* member = dataset.if_contains(name);
        if (member == nullptr || !member->is_object()) return false;
    }
    return true;
}

}  // namespace

bool ControllerDataset::is_shared_member(std::size_t index) {
    // Access points, their authorization points, rights and the values of
    // both belong to one controller; users with their codes, media and
    // values, groups, time profiles, holidays and property types may stand
    // in many datasets.
    const std::string_view name = MEMBERS[index];
    return name != "accesspoints" && name != "authpoints" && name != "rights" &&
           name != "accesspointproperties" && name != "authpointproperties";
}

ControllerDataset::ControllerDataset() : ControllerDataset(json::object()) {}

ControllerDataset::ControllerDataset(json::object dataset)
    : _json(std::make_shared<const json::object>(std::move(dataset))) {
    Members members;
    for (std::size_t index = 0; index < MEMBERS.size(); ++index) {
        const json::value* member = _json->if_contains(MEMBERS[index]);
        if (member == nullptr || !member->is_object()) continue;
        std::vector<Entry>& entries = members[index];
        entries.reserve(member->get_object().size());
        for (const json::key_value_pair& entry : member->get_object()) {
            entries.push_back(&entry);
        }
    }
    _members = share(std::move(members));
}

ControllerDataset::ControllerDataset(std::shared_ptr<const AssemblyInputs> inputs, Members members)
    : _inputs(std::move(inputs)),
      _members(share(std::move(members))),
      _same_content(std::make_shared<const SameContent>()) {}

ControllerDataset ControllerDataset::carried_over(std::shared_ptr<const AssemblyInputs> inputs,
                                                  std::vector<Replaced> replaced) const {
    // A copy: the same content, known digest and members, but for those replaced.
    ControllerDataset carried(*this);
    carried._inputs = std::move(inputs);
    auto members = std::make_shared<SharedMembers>(*_members);
    for (Replaced& member : replaced) {
        (*members)[member.index] = std::make_shared<const std::vector<Entry>>(std::move(member.entries));
    }
    carried._members = std::move(members);
    return carried;
}

std::shared_ptr<const ControllerDataset::SharedMembers> ControllerDataset::share(Members members) {
    auto shared = std::make_shared<SharedMembers>();
    for (std::size_t index = 0; index < MEMBERS.size(); ++index) {
        (*shared)[index] = std::make_shared<const std::vector<Entry>>(std::move(members[index]));
    }
    return shared;
}

std::span<const ControllerDataset::Entry> ControllerDataset::member(std::string_view name) const {
    const std::size_t index = member_index(name);
    if (index == MEMBERS.size()) return {};
    return entries(index);
}

bool ControllerDataset::empty() const { return _json != nullptr && _json->empty(); }

json::object ControllerDataset::to_json() const {
    if (_json != nullptr) return json::object(*_json);
    // A dataset is built whole and dropped whole: an arena makes both cheap.
    json::object dataset(json::make_shared_resource<json::monotonic_resource>());
    dataset.reserve(MEMBERS.size());
    for (std::size_t index = 0; index < MEMBERS.size(); ++index) {
        json::object records(dataset.storage());
        records.reserve(entries(index).size());
        for (const RecordEntry entry : entries(index)) {
            records.emplace(entry.key(), entry.to_json(records.storage()));
        }
        dataset.emplace(MEMBERS[index], std::move(records));
    }
    return dataset;
}

json::object ControllerDataset::to_json(std::initializer_list<std::string_view> names) const {
    json::object dataset(json::make_shared_resource<json::monotonic_resource>());
    dataset.reserve(names.size());
    for (const std::string_view name : names) {
        if (_json != nullptr) {
            if (const json::value* member = _json->if_contains(name)) dataset.emplace(name, *member);
            continue;
        }
        const std::size_t index = member_index(name);
        if (index == MEMBERS.size()) continue;
        json::object records(dataset.storage());
        records.reserve(entries(index).size());
        for (const RecordEntry entry : entries(index)) {
            records.emplace(entry.key(), entry.to_json(records.storage()));
        }
        dataset.emplace(name, std::move(records));
    }
    return dataset;
}

void ControllerDataset::append_json(std::string& out) const {
    if (_json != nullptr) {
        quarnsync::append_json(out, *_json);
        return;
    }
    // The assembly puts each key once per member, as the object of to_json() holds it.
    out += '{';
    for (std::size_t index = 0; index < MEMBERS.size(); ++index) {
        if (index != 0) out += ',';
        append_json_string(out, MEMBERS[index]);
        out.append(":{", 2);
        bool first = true;
        for (const RecordEntry entry : entries(index)) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, entry.key());
            out += ':';
            entry.append_json(out);
        }
        out += '}';
    }
    out += '}';
}

ControllerDataset ControllerDataset::detached() const {
    if (_json != nullptr) return *this;
    return ControllerDataset(to_json());
}

const ContentDigest& ControllerDataset::digest(DigestMemo* memo) const {
    if (!_digest) _digest = _compute_digest(memo);
    return *_digest;
}

ContentDigest ControllerDataset::_compute_digest(DigestMemo* memo) const {
    // A dataset given as JSON in any other form than the fourteen objects
    // equals only JSON of the same content, never a view: it is digested as
    // it stands, under a mark of its own.
    if (_json != nullptr && !has_dataset_form(*_json)) {
        std::string marked = "J";
        marked.append(ContentDigest::of(*_json).bytes());
        return ContentDigest::of_bytes(marked);
    }
    // Each member is a set of distinct keys with their records: the set of
    // its entries' digests stands for it in any order.
    std::string members = "D";
    std::vector<ContentDigest> digests;
    for (std::size_t index = 0; index < MEMBERS.size(); ++index) {
        digests.clear();
        const auto add_entry = [&](RecordEntry entry) {
            digests.push_back(memo != nullptr && is_shared_member(index) ? memo->digest_of(entry)
                                                                        : ContentDigest::of_entry(entry));
        };
        if (_json != nullptr) {
            for (const json::key_value_pair& entry : _json->at(MEMBERS[index]).get_object()) add_entry(&entry);
        } else {
            for (const RecordEntry entry : entries(index)) add_entry(entry);
        }
        members.append(ContentDigest::of_set(std::move(digests)).bytes());
    }
    return ContentDigest::of_bytes(members);
}

bool content_equal(const ControllerDataset& left, const ControllerDataset& right, ComparisonMemo* memo) {
    // Copies of one dataset (a table given again, a controller's confirmed
    // copy), and views carried over from it.
    if (left._members == right._members) return true;
    if (left._same_content != nullptr && left._same_content == right._same_content) return true;
    if (left._json != nullptr && right._json != nullptr) return json_content_equal(*left._json, *right._json);
    if (left._json != nullptr || right._json != nullptr) {
        const ControllerDataset& given = left._json != nullptr ? left : right;
        const ControllerDataset& view = left._json != nullptr ? right : left;
        // A view always has the fourteen members, each an object: a dataset
        // given as JSON without that form (none confirmed yet: the empty
        // object) differs from it.
        if (!has_dataset_form(*given._json)) return false;
        for (std::size_t index = 0; index < ControllerDataset::MEMBERS.size(); ++index) {
            const json::object& records = given._json->at(ControllerDataset::MEMBERS[index]).get_object();
            if (!member_equals_object(view.entries(index), records)) return false;
        }
        return true;
    }
    for (std::size_t index = 0; index < ControllerDataset::MEMBERS.size(); ++index) {
        ComparisonMemo* member_memo = ControllerDataset::is_shared_member(index) ? memo : nullptr;
        if (!members_equal(left.entries(index), right.entries(index), member_memo)) return false;
    }
    return true;
}

}  // namespace quarnsync
