#include "quarnsync/preparations/grouped_entries.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/text_index.hpp"

#include <utility>

namespace quarnsync {

namespace json = boost::json;

void GroupedEntries::put(std::string_view owner, std::uint32_t view) {
    const auto found = _groups->index.find(owner);
    if (found == _groups->index.end()) {
        add(owner, view);
        return;
    }
    std::vector<std::uint32_t>& views = _groups->views[found->second];
    for (std::uint32_t& present : views) {
        if (_views[present].key == _views[view].key) {
            present = view;
            return;
        }
    }
    views.push_back(view);
}

void GroupedEntries::add(std::string_view owner, std::uint32_t view) {
    const auto found = _groups->index.find(owner);
    if (found != _groups->index.end()) {
        _groups->views[found->second].push_back(view);
        return;
    }
    const std::string& text = _groups->owners.emplace_back(owner);
    _groups->index.emplace(text, _groups->views.size());
    _groups->views.push_back({view});
}

std::span<const std::uint32_t> GroupedEntries::group(std::string_view owner) const {
    const auto found = _groups->index.find(owner);
    if (found == _groups->index.end()) return {};
    return _groups->views[found->second];
}

json::object GroupedEntries::to_json() const {
    json::object grouped;
    grouped.reserve(_groups->owners.size());
    for (std::size_t group = 0; group < _groups->owners.size(); ++group) {
        json::object records(grouped.storage());
        records.reserve(_groups->views[group].size());
        for (const std::uint32_t view : _groups->views[group]) {
            const RecordEntry entry = view_entry(view);
            records.insert_or_assign(entry.key(), entry.to_json(grouped.storage()));
        }
        grouped.emplace(_groups->owners[group], std::move(records));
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
    // Every view at its place: the groups are the same.
    grouped._groups = previous._groups;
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
        views.emplace_back(RowView{key, &row, nullptr, nullptr, 0});
        if (ids.find_or_add(key, next, id_at) == next) {
            grouped.add(owner.text(), next);
        } else {
            // An id met before: in the same group it takes the earlier place.
            grouped.put(owner.text(), next);
            grouped._shares_keys = true;
        }
    }
    return grouped;
}

}  // namespace quarnsync
