#include "quarnsync/preparations/grouped_entries.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/text_index.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

void GroupedEntries::Owners::add(std::string_view owner, const json::value& value) {
    texts.push_back(value.is_string() ? owner : std::string_view(digits.emplace_back(owner)));
}

std::uint32_t GroupedEntries::find(std::string_view owner) const {
    return _groups->index.find(owner, [this](std::uint32_t group) { return _owners->texts[group]; });
}

std::uint32_t GroupedEntries::owner_group(std::string_view owner, const json::value& value) {
    Owners& owners = *_owners;
    const auto next = static_cast<std::uint32_t>(owners.texts.size());
    const std::uint32_t found =
        _groups->index.find_or_add(owner, next, [&owners, owner, next](std::uint32_t group) {
            // The owner about to be filed is not among the owners yet.
            return group == next ? owner : owners.texts[group];
        });
    if (found == next) owners.add(owner, value);
    return found;
}

void GroupedEntries::lay_out(const std::vector<Placed>& placed, bool replacing) {
    Groups& groups = *_groups;
    const std::size_t count = _owners->texts.size();
    groups.starts.assign(count + 1, 0);
    if (!replacing) {
        // Every view stands in its group: one count, one pass.
        for (const Placed& view : placed) ++groups.starts[view.group + 1];
        for (std::size_t group = 0; group < count; ++group) groups.starts[group + 1] += groups.starts[group];
        groups.views.resize(placed.size());
        std::vector<std::uint32_t> next(groups.starts.begin(), groups.starts.end() - 1);
        for (const Placed& view : placed) groups.views[next[view.group]++] = view.view;
        return;
    }
    // A key met again in its group takes the earlier place: the groups are
    // made one by one, then laid out.
    const std::vector<RowView>& views = _views.own_views();
    std::vector<std::vector<std::uint32_t>> lists(count);
    for (const Placed& view : placed) {
        std::vector<std::uint32_t>& list = lists[view.group];
        const auto present = view.replacing ? std::find_if(list.begin(), list.end(),
                                                           [&](std::uint32_t other) {
                                                               return views[other].key == views[view.view].key;
                                                           })
                                            : list.end();
        if (present != list.end()) {
            *present = view.view;
        } else {
            list.push_back(view.view);
        }
    }
    groups.views.clear();
    for (std::size_t group = 0; group < count; ++group) {
        groups.views.insert(groups.views.end(), lists[group].begin(), lists[group].end());
        groups.starts[group + 1] = static_cast<std::uint32_t>(groups.views.size());
    }
}

std::span<const std::uint32_t> GroupedEntries::group(std::string_view owner) const {
    const std::uint32_t found = find(owner);
    if (found == TextIndex::absent) return {};
    return std::span<const std::uint32_t>(_groups->views)
        .subspan(_groups->starts[found], _groups->starts[found + 1] - _groups->starts[found]);
}

json::object GroupedEntries::to_json() const {
    json::object grouped;
    grouped.reserve(size());
    for (std::size_t group = 0; group < size(); ++group) {
        json::object records(grouped.storage());
        const std::span<const std::uint32_t> views =
            std::span<const std::uint32_t>(_groups->views)
                .subspan(_groups->starts[group], _groups->starts[group + 1] - _groups->starts[group]);
        records.reserve(views.size());
        for (const std::uint32_t view : views) {
            const RecordEntry entry = view_entry(view);
            records.insert_or_assign(entry.key(), entry.to_json(grouped.storage()));
        }
        grouped.emplace(_owners->texts[group], std::move(records));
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
// change; else every view is copied, and the owners are read from the new
// rows, so that no generation before has to stay for them. Empty groups (none
// regrouped from) when the rows of the views are not known.
GroupedEntries regrouped(const GroupedEntries& previous, const RowTable& rows, std::string_view field) {
    using Views = SharedViews<RowView>;
    if (previous._places == nullptr) return {};
    const std::vector<std::uint32_t>& row_of_view = previous._places->row_of_view;
    const std::vector<std::uint32_t>& view_of_row = previous._places->view_of_row;
    const RowTable& before = *previous._rows;
    GroupedEntries grouped;
    // The views whose rows changed: the rows read against the held ones know which.
    std::vector<std::uint32_t>& changed = grouped._changed_views;
    if (const ChangeSet* changes = rows.changes_since(before)) {
        for (const ChangeSet::Changed& row : changes->changed()) {
            if (const std::uint32_t view = view_of_row[row.position]; view != GroupedEntries::no_place) {
                changed.push_back(view);
            }
        }
        std::sort(changed.begin(), changed.end());
    } else {
        for (std::size_t view = 0; view < row_of_view.size(); ++view) {
            const std::uint32_t row = row_of_view[view];
            if (row != GroupedEntries::no_place && !json_same(before[row], rows[row])) {
                changed.push_back(static_cast<std::uint32_t>(view));
            }
        }
    }
    grouped._places = previous._places;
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
        grouped._owners = previous._owners;
        return grouped;
    }
    std::vector<RowView> views = previous._views.flat();
    for (std::size_t position = 0; position < views.size(); ++position) {
        if (row_of_view[position] != GroupedEntries::no_place) {
            GroupedEntries::see_through(views[position], rows[row_of_view[position]]);
        }
    }
    grouped._views = Views(std::move(views));
    // Each group's owner as the row of its first view gives it: the rows
    // read alike, so the owners are the same.
    const GroupedEntries::Groups& groups = *grouped._groups;
    GroupedEntries::Owners& owners = *grouped._owners;
    for (std::size_t group = 0; group < previous.size(); ++group) {
        const json::value& owner = *rows[row_of_view[groups.views[groups.starts[group]]]].if_contains(field);
        owners.add(IdText(owner).text(), owner);
    }
    return grouped;
}

namespace {

// The view of a place whose row is gone: a record of no fields.
const Row& no_row() {
    static const RowTable empty(json::array{json::object{}});
    return empty[0];
}

// The owner's text as a row gives it; empty for none.
std::string owner_text(const Row& row, std::string_view field) {
    const json::value* value = row.if_contains(field);
    if (value == nullptr) return {};
    const IdText owner(*value);
    return owner.is_identifier() ? std::string(owner.text()) : std::string();
}

}  // namespace

// The groups of `rows`, every view taking the place `places` give its row
// (the place of the row's view in `previous`), or, for rows without one, the
// next new place; with no places, every view takes the next new place.
GroupedEntries grouped_in_places(const RowTable& rows, std::string_view field, std::string_view model,
                                 const GroupedEntries* previous, const std::vector<std::uint32_t>* places) {
    constexpr std::uint32_t none = GroupedEntries::no_place;
    GroupedEntries grouped;
    std::vector<RowView>& views = grouped._views.own_views();
    const std::size_t kept = places != nullptr ? previous->view_count() : 0;
    const std::size_t added =
        places != nullptr ? static_cast<std::size_t>(std::count(places->begin(), places->end(), none)) : rows.size();
    // Reserved at once: the entries point at the views.
    views.reserve(kept + added);
    views.assign(kept, RowView{{}, &no_row(), nullptr, nullptr, 0});
    auto row_places = std::make_shared<GroupedEntries::Places>();
    std::vector<std::uint32_t>& row_of_view = row_places->row_of_view;
    row_of_view.reserve(kept + added);
    row_of_view.assign(kept, none);
    row_places->view_of_row.assign(rows.size(), none);
    TextIndex ids(rows.size());
    const auto id_at = [&views](std::uint32_t position) { return views[position].key; };
    std::vector<GroupedEntries::Placed> placed;
    placed.reserve(kept + added);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = row_at(rows, index, model);
        const json::value& owner_value = required_field(row, field, model);
        const IdText owner(owner_value);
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
        const std::uint32_t before = places != nullptr ? (*places)[index] : none;
        std::uint32_t next = before;
        if (before != none) {
            views[before] = RowView{key, &row, nullptr, nullptr, 0};
            row_of_view[before] = static_cast<std::uint32_t>(index);
        } else {
            next = static_cast<std::uint32_t>(views.size());
            views.emplace_back(RowView{key, &row, nullptr, nullptr, 0});
            row_of_view.push_back(static_cast<std::uint32_t>(index));
        }
        row_places->view_of_row[index] = next;
        const std::uint32_t group = grouped.owner_group(owner.text(), owner_value);
        // An id met before: in the same group it takes the earlier place.
        const bool met_before = ids.find_or_add(key, next, id_at) != next;
        if (met_before) grouped._shares_keys = true;
        placed.push_back({group, next, met_before});
    }
    grouped.lay_out(placed, grouped._shares_keys);
    grouped._places = std::move(row_places);
    return grouped;
}

GroupedEntries group_rows(const RowTable& rows, std::string_view field, std::string_view model,
                          const GroupedEntries* previous) {
    if (previous == nullptr || previous->_rows == nullptr) return grouped_in_places(rows, field, model, nullptr, nullptr);
    const RowTable& last = *previous->_rows;
    const ChangeSet* changes = rows.changes_since(last);
    if (last.size() == rows.size()) {
        // The same "id" and owner, written alike.
        const auto placed_alike = [&](const Row& before, const Row& row) {
            return json_same_member(before, row, "id") && json_same_member(before, row, field);
        };
        bool alike = true;
        if (changes != nullptr) {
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
            GroupedEntries grouped = regrouped(*previous, rows, field);
            if (grouped._regrouped_from != nullptr) return grouped;
        }
    }
    // Rows added, removed or moved to another owner: the views of the rows
    // found again keep their places, which the datasets know them by.
    constexpr std::uint32_t none = GroupedEntries::no_place;
    static_assert(none == RowTable::no_row);
    if (changes == nullptr || previous->_shares_keys || previous->_places == nullptr) {
        return grouped_in_places(rows, field, model, nullptr, nullptr);
    }
    std::optional<std::vector<std::uint32_t>> places = rows.rows_before(last);
    if (!places) return grouped_in_places(rows, field, model, nullptr, nullptr);
    const std::vector<std::uint32_t>& view_before = previous->_places->view_of_row;
    for (std::uint32_t& place : *places) {
        if (place != none) place = view_before[place];
    }
    GroupedEntries grouped = grouped_in_places(rows, field, model, previous, &*places);
    const std::vector<std::uint32_t>& view_of_row = grouped._places->view_of_row;
    const std::size_t views = grouped.view_count();
    const auto live = static_cast<std::size_t>(
        views - std::count(grouped._places->row_of_view.begin(), grouped._places->row_of_view.end(), none));
    // Places left empty cost a view each in every later generation.
    if (grouped._shares_keys || views - live > views / 4) return grouped_in_places(rows, field, model, nullptr, nullptr);

    std::vector<std::string>& owners = grouped._changed_owners;
    for (const ChangeSet::Changed& row : changes->changed()) {
        const std::uint32_t view = view_of_row[row.position];
        const std::uint32_t before = view_before[row.last_position];
        if (view != none && view == before) grouped._changed_views.push_back(view);
        std::string owner = view != none ? owner_text(rows[row.position], field) : std::string();
        std::string owner_before = before != none ? owner_text(last[row.last_position], field) : std::string();
        if (view == before && owner == owner_before) continue;
        if (before != none) owners.push_back(std::move(owner_before));
        if (view != none) owners.push_back(std::move(owner));
    }
    for (const std::uint32_t row : changes->removed()) {
        if (view_before[row] != none) owners.push_back(owner_text(last[row], field));
    }
    for (const std::uint32_t row : changes->added()) {
        if (view_of_row[row] != none) owners.push_back(owner_text(rows[row], field));
    }
    std::sort(grouped._changed_views.begin(), grouped._changed_views.end());
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    grouped._regrouped_from = previous;
    return grouped;
}

}  // namespace quarnsync
