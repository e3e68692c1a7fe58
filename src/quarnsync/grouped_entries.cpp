/*
 * Collects record entries into groups, found through a hash index that maps each owner to a
 * position in the group list. add() keeps the two in step, group() reads through the index, and
 * to_json() walks the list, so its output follows the order of insertion.
 */
#include "quarnsync/grouped_entries.hpp"

#include <utility>

namespace quarnsync {

namespace json = boost::json;

GroupedEntries::GroupedEntries(GroupedRecordMap grouped) {
    // The map moves to its final, shared place before any address is taken, because the entries
    // point at its elements.
    const auto kept = std::make_shared<const GroupedRecordMap>(std::move(grouped));
    for (const auto& group : *kept) {
        for (const auto& entry : group.value().as_object()) add(group.key(), &entry);
    }
    keep_alive(kept);
}

void GroupedEntries::add(std::string_view owner, RecordEntry entry) {
    const auto found = _index.find(owner);
    if (found != _index.end()) {
        _groups[found->second].entries.push_back(entry);
        return;
    }
    // The index key must view the stored owner, not the argument, whose text may be gone after the
    // call.
    Group& group = _groups.emplace_back(Group{std::string(owner), {entry}});
    _index.emplace(group.owner, _groups.size() - 1);
}

void GroupedEntries::keep_alive(std::shared_ptr<const void> value) { _kept.push_back(std::move(value)); }

// The span views the group's vector, so a later add() for the same owner may invalidate it.
std::span<const RecordEntry> GroupedEntries::group(std::string_view owner) const {
    const auto found = _index.find(owner);
    if (found == _index.end()) return {};
    return _groups[found->second].entries;
}

json::object GroupedEntries::to_json() const {
    json::object grouped;
    grouped.reserve(_groups.size());
    for (const Group& group : _groups) {
        json::object records(grouped.storage());
        records.reserve(group.entries.size());
        for (const RecordEntry entry : group.entries) records.insert_or_assign(entry.key(), entry.to_json(grouped.storage()));
        grouped.emplace(group.owner, std::move(records));
    }
    return grouped;
}

}  // namespace quarnsync
