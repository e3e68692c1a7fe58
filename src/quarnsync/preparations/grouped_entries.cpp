#include "quarnsync/preparations/grouped_entries.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/text_index.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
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
        if (_views.own_views()[present].key == _views.own_views()[view].key) {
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

bool GroupedEntries::view_changed(std::size_t position) const {
    return _regrouped_from == nullptr ||
           std::binary_search(_changed_views.begin(), _changed_views.end(), position);
}

void GroupedEntries::see_through(RowView& view, const Row& row) {
    view.row = &row;
    if (const json::value* id = row.if_contains("id"); id->is_string()) view.key = id->get_string();
}

// The groups of `previous` seen through rows that read alike for the
// grouping: every view at the same place on the new row at the same place,
// and the groups the same. Only the views of rows changed since (and those of
// their own before) are views of their own when `previous` share their views
// or are shared and the new rows share the storage of those they did not
// change; else every view is copied. Empty groups (none regrouped
// from) when the rows of the views are not known.
GroupedEntries regrouped(const GroupedEntries& previous, const RowTable& rows) {
    using Views = SharedViews<RowView>;
    if (previous._row_of_view == nullptr) return {};
    const std::vector<std::uint32_t>& row_of_view = *previous._row_of_view;
    const RowTable& before = *previous._rows;
    GroupedEntries grouped;
    // The views whose rows changed: the rows read against the held ones know which.
    std::vector<std::uint32_t>& changed = grouped._changed_views;
    if (const ChangeSet* changes = rows.changes_since(before)) {
        for (const ChangeSet::Changed& row : changes->changed()) {
            const auto found = std::lower_bound(row_of_view.begin(), row_of_view.end(), row.position);
            if (found != row_of_view.end() && *found == row.position) {
                changed.push_back(static_cast<std::uint32_t>(found - row_of_view.begin()));
            }
        }
    } else {
        for (std::size_t view = 0; view < row_of_view.size(); ++view) {
            const std::uint32_t row = row_of_view[view];
            if (!json_same(before[row], rows[row])) changed.push_back(static_cast<std::uint32_t>(view));
        }
    }
    grouped._row_of_view = previous._row_of_view;
    grouped._texts = previous._texts;
    grouped._shares_keys = previous._shares_keys;
    grouped._groups = previous._groups;
    grouped._regrouped_from = &previous;

    // The shared views stand on rows read alike with these. They keep those
    // rows alive, which costs nothing when these share their storage.
    std::optional<Views::Carrying> carrying;
    if (rows.borrows_unchanged_from(before)) carrying = Views::carrying(previous._views, previous, changed);
    if (carrying) {
        // Views of their own are put on these rows.
        grouped._views =
            Views::sharing(previous._views, std::move(*carrying), [&](RowView& view, std::uint32_t position) {
                GroupedEntries::see_through(view, rows[row_of_view[position]]);
            });
        return grouped;
    }
    std::vector<RowView> views = previous._views.flat();
    for (std::size_t position = 0; position < views.size(); ++position) {
        GroupedEntries::see_through(views[position], rows[row_of_view[position]]);
    }
    grouped._views = Views(std::move(views));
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
    std::vector<RowView>& views = grouped._views.own_views();
    // Reserved at once: the entries point at the views.
    views.reserve(rows.size());
    auto row_places = std::make_shared<std::vector<std::uint32_t>>();
    std::vector<std::uint32_t>& row_of_view = *row_places;
    row_of_view.reserve(rows.size());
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
        row_of_view.push_back(static_cast<std::uint32_t>(index));
        if (ids.find_or_add(key, next, id_at) == next) {
            grouped.add(owner.text(), next);
        } else {
            // An id met before: in the same group it takes the earlier place.
            grouped.put(owner.text(), next);
            grouped._shares_keys = true;
        }
    }
    grouped._row_of_view = std::move(row_places);
    return grouped;
}

}  // namespace quarnsync
