#include "quarnsync/preparations/grouped_entries.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/text_index.hpp"

#include <utility>

namespace quarnsync {

namespace json = boost::json;

void GroupedEntries::put(std::string_view owner, RecordEntry entry) {
    const auto found = _index.find(owner);
    if (found == _index.end()) {
        add(owner, entry);
        return;
    }
    std::vector<RecordEntry>& entries = _groups[found->second].entries;
    for (RecordEntry& present : entries) {
        if (present.key() == entry.key()) {
            present = entry;
            return;
        }
    }
    entries.push_back(entry);
}

void GroupedEntries::add(std::string_view owner, RecordEntry entry) {
    const auto found = _index.find(owner);
    if (found != _index.end()) {
        _groups[found->second].entries.push_back(entry);
        return;
    }
    Group& group = _groups.emplace_back(Group{std::string(owner), {entry}});
    _index.emplace(group.owner, _groups.size() - 1);
}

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
        for (const RecordEntry entry : group.entries) {
            records.insert_or_assign(entry.key(), entry.to_json(grouped.storage()));
        }
        grouped.emplace(group.owner, std::move(records));
    }
    return grouped;
}

// The groups of `previous` seen through rows that read alike for the
// grouping: every view at the same place on the new row at the same place.
// Empty groups (no views) when the views are not those of the held rows.
GroupedEntries regrouped(const GroupedEntries& previous, const RowTable& rows) {
    GroupedEntries grouped;
    grouped._views = previous._views;
    grouped._texts = previous._texts;
    grouped._shares_keys = previous._shares_keys;
    grouped._regrouped_from = &previous;
    grouped._changed_views.assign(grouped._views.size(), false);
    // The rows read against the held ones know which of them changed.
    const ChangeSet* changes = rows.changes_since(*previous._rows);
    const std::vector<bool> known_changed =
        changes != nullptr ? changes->changed_rows(rows.size()) : std::vector<bool>();
    // The views are the rows' in row order, but for the rows without an owner.
    std::size_t next = 0;
    for (std::size_t index = 0; index < rows.size() && next < grouped._views.size(); ++index) {
        RowView& view = grouped._views[next];
        if (view.row != &(*previous._rows)[index]) continue;
        const Row& row = rows[index];
        if (changes != nullptr ? known_changed[index] : !json_same(*view.row, row)) grouped._changed_views[next] = true;
        view.row = &row;
        if (const json::value* id = row.if_contains("id"); id->is_string()) view.key = id->get_string();
        ++next;
    }
    if (next != grouped._views.size()) return {};
    const RowView* from = previous._views.data();
    grouped._groups = previous._groups;
    for (std::size_t position = 0; position < grouped._groups.size(); ++position) {
        GroupedEntries::Group& group = grouped._groups[position];
        for (RecordEntry& entry : group.entries) entry = RecordEntry(&grouped._views[entry.view() - from]);
        grouped._index.emplace(group.owner, position);
    }
    return grouped;
}

GroupedEntries group_rows(const RowTable& rows, std::string_view field, std::string_view model,
                          const GroupedEntries* previous) {
    if (previous != nullptr && previous->_rows != nullptr && previous->_rows->size() == rows.size()) {
        const RowTable& last = *previous->_rows;
        // The same "id" and owner, written alike.
        const auto placed_alike = [&](const Row& before, const Row& row) {
            return json_same_member(before, row, "id") && json_same_member(before, row, field);
        };
        bool alike = true;
        if (const ChangeSet* changes = rows.changes_since(last)) {
            // Rows read against the held ones, which are all records: in
            // place, only the rows changed in those fields can read otherwise.
            const std::string_view placing[] = {"id", field};
            alike = changes->in_place();
            for (const ChangeSet::Changed& row : changes->changed()) {
                if (!alike) break;
                if (changes->touches(row, placing)) alike = placed_alike(last[row.position], rows[row.position]);
            }
        } else {
            for (std::size_t index = 0; alike && index < rows.size(); ++index) {
                alike = placed_alike(last[index], rows[index]);
            }
        }
        if (alike) {
            GroupedEntries grouped = regrouped(*previous, rows);
            if (grouped._regrouped_from != nullptr) return grouped;
        }
    }
    GroupedEntries grouped;
    std::vector<RowView>& views = grouped._views;
    // Reserved at once: the entries point at the views.
    views.reserve(rows.size());
    TextIndex ids(rows.size());
    const auto id_at = [&views](std::uint32_t position) { return views[position].key; };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = row_at(rows, index, model);
        const IdText owner(required_field(row, field, model));
        if (owner.is_null()) {
            continue;
        }
        if (!owner.is_identifier()) {
            required_id(row, field, model);
        }
        const json::value& id_value = required_field(row, "id", model);
        const IdText id(id_value);
        if (!id.is_identifier()) {
            required_id(row, "id", model);
        }
        const std::string_view key = id_value.is_string() ? id.text() : grouped._texts->emplace_back(id.text());
        const auto next = static_cast<std::uint32_t>(views.size());
        const RowView& view = views.emplace_back(RowView{key, &row, nullptr, nullptr, 0});
        if (ids.find_or_add(key, next, id_at) == next) {
            grouped.add(owner.text(), &view);
        } else {
            // An id met before: in the same group it takes the earlier place.
            grouped.put(owner.text(), &view);
            grouped.set_shares_keys();
        }
    }
    return grouped;
}

}  // namespace quarnsync
