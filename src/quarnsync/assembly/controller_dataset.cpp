#include "quarnsync/assembly/controller_dataset.hpp"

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

const std::vector<ControllerDataset::Entry>& ControllerDataset::entries(std::size_t index) const {
    static const std::vector<Entry> none;
    return _members != nullptr ? *(*_members)[index] : none;
}

std::span<const ControllerDataset::Entry> ControllerDataset::member(std::string_view name) const {
    const std::size_t index = member_index(name);
    if (index == MEMBERS.size()) return {};
    return entries(index);
}

bool ControllerDataset::empty() const { return _members == nullptr; }

json::object ControllerDataset::to_json() const {
    if (empty()) return {};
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
    if (empty()) return dataset;
    for (const std::string_view name : names) {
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
    if (empty()) {
        out.append("{}", 2);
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

bool ControllerDataset::known_equal(const ControllerDataset& other) const {
    return _members == other._members || (_same_content != nullptr && _same_content == other._same_content);
}

}  // namespace quarnsync
