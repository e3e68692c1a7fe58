/*
 * Turns index lists and entry lists over shared prepared inputs into readable dataset members,
 * JSON objects or JSON text. A view holds its inputs and its content by shared pointer, so copies
 * and rebound views share both lists, while a numeric token tells which views are known to hold
 * equal content. Reads go through member(), which picks lookup by position or the stored list, and
 * both JSON forms are built on it. Carrying a view to later inputs starts with rebind();
 * replace_positions() follows where a member's list itself differs, since it leaves the token
 * alone.
 */
#include "quarnsync/assembly/controller_dataset.hpp"

#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/records/json_values.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

bool ControllerDataset::is_shared_member(std::size_t index) {
    // Access points, their authorization points, rights and the values of
    // both belong to one controller; users with their codes, media and
    // values, groups, time profiles, holidays and property types may stand
    // in many datasets.
    const std::string_view name = MEMBERS[index];
    return name != "accesspoints" && name != "authpoints" && name != "rights" &&
           name != "accesspointproperties" && name != "authpointproperties";
}

bool ControllerDataset::placed(std::size_t index) {
    return index == ControllerDataset::USERS || index == ControllerDataset::GROUPS || index == ControllerDataset::RIGHTS || index == ControllerDataset::CODES ||
           index == ControllerDataset::MEDIA;
}

// Keeps raw pointers into the inputs and the position list, so the result must not outlive the
// dataset it came from or a replacement of its content.
ControllerDataset::MemberEntries::MemberEntries(const Inputs& inputs, std::size_t member,
                                                std::span<const std::uint32_t> positions)
    : _positions(positions.data()), _size(positions.size()) {
    // The default branch stands for RIGHTS: member() comes here only for indexes that placed()
    // accepts.
    switch (member) {
    case USERS: _list = &inputs.users_groups->users(); break;
    case GROUPS: _list = &inputs.users_groups->groups(); break;
    case CODES: _grouped = inputs.user_codes.get(); break;
    case MEDIA: _grouped = inputs.user_media.get(); break;
    default: _rights = inputs.accesspoint_rights.get(); break;
    }
}

// Each construction draws a fresh token, so two views assembled separately are not known_equal()
// even when their records match.
ControllerDataset::ControllerDataset(std::shared_ptr<const Inputs> inputs, Members members,
                                     Positions positions)
    : _inputs(std::move(inputs)),
      // Not const itself, so that keep_together() may move it.
      _content(std::make_shared<Content>(Content{std::move(members), std::move(positions)})),
      _same_content(new_content_token()) {}

// Counting starts at 1, which leaves 0 to mean no token. Relaxed order is enough because only the
// uniqueness of the number matters, not its order against other memory.
std::uint64_t ControllerDataset::new_content_token() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ControllerDataset::keep_together(std::span<ControllerDataset* const> datasets) {
    std::vector<ControllerDataset*> alone;
    alone.reserve(datasets.size());
    for (ControllerDataset* dataset : datasets) {
        // A use count of one means no copy shares the content, so moving it out disturbs no other
        // dataset. With three datasets of which one has a copy elsewhere, two are moved and the
        // third stays where it is. A dataset must be listed once only, as a second move would take
        // emptied lists.
        if (dataset->_content != nullptr && dataset->_content.use_count() == 1) alone.push_back(dataset);
    }
    if (alone.size() < 2) return;
    auto block = std::make_shared<std::vector<Content>>();
    block->reserve(alone.size());
    for (ControllerDataset* dataset : alone) {
        // Nobody else sees the content, which was made as no const object.
        block->push_back(std::move(const_cast<Content&>(*dataset->_content)));
    }
    for (std::size_t index = 0; index < alone.size(); ++index) {
        // The pointer aims at one element but shares ownership of the whole vector. Assigning it
        // also releases the emptied content the dataset held before.
        alone[index]->_content = std::shared_ptr<const Content>(block, &(*block)[index]);
    }
}

ControllerDataset ControllerDataset::rebound(std::shared_ptr<const Inputs> inputs,
                                             std::shared_ptr<const ChangedPositions> changed) const {
    ControllerDataset carried(*this);
    carried.rebind(std::move(inputs), std::move(changed));
    return carried;
}

void ControllerDataset::rebind(std::shared_ptr<const Inputs> inputs, std::shared_ptr<const ChangedPositions> changed) {
    _inputs = std::move(inputs);
    _rebound_from = 0;
    _changed = nullptr;
    if (changed != nullptr) {
        // The old token must be saved before the new one is drawn. A view with token 7 then
        // records 7 as its origin and gets, say, 8; its digest is dropped because it described the
        // content of 7. Without changes, token and digest both stay.
        _rebound_from = _same_content;
        _changed = std::move(changed);
        _same_content = new_content_token();
        _digest.reset();
    }
}

void ControllerDataset::replace_positions(std::size_t member, std::vector<std::uint32_t> positions) {
    // Copies the content first because other datasets may share it; they keep the old list.
    auto content = std::make_shared<Content>(*_content);
    content->positions[member] = std::move(positions);
    _content = std::move(content);
}

const ControllerDataset::ChangedPositions* ControllerDataset::changed_since(const ControllerDataset& other) const {
    // Reaches back one rebinding only. If 7 became 8 and 8 became 9, the view with 9 answers for 8
    // but gives null for 7.
    if (_changed == nullptr || _rebound_from == 0 || _rebound_from != other._same_content) return nullptr;
    return _changed.get();
}

ControllerDataset::MemberEntries ControllerDataset::member(std::size_t index) const {
    if (_content == nullptr) return {};
    if (placed(index)) return MemberEntries(*_inputs, index, _content->positions[index]);
    return MemberEntries(_content->members[index]);
}

std::span<const std::uint32_t> ControllerDataset::positions(std::size_t index) const {
    if (_content == nullptr || !placed(index)) return {};
    return _content->positions[index];
}

ControllerDataset::MemberEntries ControllerDataset::member(std::string_view name) const {
    const std::size_t index = index_of(name);
    if (index == MEMBERS.size()) return {};
    return member(index);
}

bool ControllerDataset::empty() const { return _content == nullptr; }

json::object ControllerDataset::to_json() const {
    if (empty()) return {};
    // A dataset is built whole and dropped whole: an arena makes both cheap.
    json::object dataset(json::make_shared_resource<json::monotonic_resource>());
    dataset.reserve(MEMBERS.size());
    for (std::size_t index = 0; index < MEMBERS.size(); ++index) {
        // Uses the outer object's storage, so that the move into the dataset below hands over the
        // memory instead of copying the records.
        json::object records(dataset.storage());
        records.reserve(member(index).size());
        for (const RecordEntry entry : member(index)) {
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
        const std::size_t index = index_of(name);
        // A name that is no member is skipped, so the result can hold fewer members than were
        // asked for.
        if (index == MEMBERS.size()) continue;
        json::object records(dataset.storage());
        records.reserve(member(index).size());
        for (const RecordEntry entry : member(index)) {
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
    // Members without entries are still written, as an empty object, which keeps such a view
    // distinct from the bare {} of the empty object.
    for (std::size_t index = 0; index < MEMBERS.size(); ++index) {
        if (index != 0) out += ',';
        append_json_string(out, MEMBERS[index]);
        out.append(":{", 2);
        bool first = true;
        for (const RecordEntry entry : member(index)) {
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

// False means only that equality is not known, so the caller still has to compare. Two empty
// objects are equal; an empty object and a view are not, even if the view lists no entries.
bool ControllerDataset::known_equal(const ControllerDataset& other) const {
    // A dataset rebound with changes shares its plan with the one before, not its content.
    if (_content == nullptr || other._content == nullptr) return _content == other._content;
    return _same_content != 0 && _same_content == other._same_content;
}

}  // namespace quarnsync
