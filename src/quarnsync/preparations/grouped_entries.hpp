#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnsync {

// Records grouped by the identifier of their owner, owners in the order of
// their first record: a grouped record map as the assembly reads it, whose
// entries are views of rows or prepared rights. It keeps alive what its
// entries point into.
class GroupedEntries {
public:
    GroupedEntries() = default;

    GroupedEntries(const GroupedEntries&) = delete;
    GroupedEntries& operator=(const GroupedEntries&) = delete;
    GroupedEntries(GroupedEntries&&) = default;
    GroupedEntries& operator=(GroupedEntries&&) = default;

    // Adds `entry` at the end of the owner's group; keys in a group are the caller's to keep unique.
    void add(std::string_view owner, RecordEntry entry);
    // Puts `entry` into the owner's group: in the place of an entry with the same key, else at the end.
    void put(std::string_view owner, RecordEntry entry);
    // Declares that two groups may hold entries under the same key (unknown unless declared).
    void set_shares_keys() { _shares_keys = true; }
    // Keeps the rows the entries are views of alive as long as the groups.
    void hold_rows(Rows rows) { _rows = std::move(rows); }

    // The owner's entries in order; empty for an owner without records.
    std::span<const RecordEntry> group(std::string_view owner) const;
    std::size_t size() const { return _groups.size(); }
    // Whether two groups may hold entries under the same key; when not, the
    // groups of several owners merge into one map without a look-up.
    bool shares_keys() const { return _shares_keys; }

    // The grouped record map these groups stand for.
    boost::json::object to_json() const;

    // The groups these are, seen through new rows, when group_rows grouped
    // them from the last ones; null otherwise. For telling generations apart
    // only: they may be gone.
    const GroupedEntries* regrouped_from() const { return _regrouped_from; }

    // The entries are the views group_rows built, each found by its place
    // among them; the places stay in a regrouping.
    std::size_t view_count() const { return _views.size(); }
    RecordEntry view_entry(std::size_t position) const { return &_views[position]; }
    // The place of the entry among the views; view_count() for none.
    std::size_t view_position(RecordEntry entry) const { return position_among(entry.view(), _views); }
    // Whether the view at `position` shows a row written otherwise than the
    // one of regrouped_from(); true when not regrouped.
    bool view_changed(std::size_t position) const {
        return _regrouped_from == nullptr || _changed_views[position];
    }

private:
    friend GroupedEntries group_rows(const RowTable& rows, std::string_view field, std::string_view model,
                                     const GroupedEntries* previous);
    friend GroupedEntries regrouped(const GroupedEntries& previous, const RowTable& rows);

    struct Group {
        std::string owner;
        std::vector<RecordEntry> entries;
    };

    // A deque keeps the owners' texts in place for the index.
    std::deque<Group> _groups;
    std::unordered_map<std::string_view, std::size_t> _index;
    bool _shares_keys = false;

    // What the entries point into: the views group_rows built (with the
    // digits of ids given as numbers) and their rows.
    std::vector<RowView> _views;
    // Shared with the groups seen through later rows, whose numeric ids are the same.
    std::shared_ptr<std::deque<std::string>> _texts = std::make_shared<std::deque<std::string>>();
    Rows _rows;
    // After a regrouping: the groups regrouped from, and by view whether its row changed.
    const GroupedEntries* _regrouped_from = nullptr;
    std::vector<bool> _changed_views;
};

// Groups views of the rows by the identifier in `field`, each under its "id";
// a later row with an id already in its owner's group takes that place. Rows
// whose owner is null are left out. A DataError naming `model` for a row
// without the owner field or without a usable id or owner. The rows must
// outlive the groups, or be handed to hold_rows.
//
// `previous`, when given, are the groups made last by group_rows. When their
// rows (held with hold_rows) and `rows` read alike row by row (as many rows,
// each with the same "id" and `field`, written alike), the groups are the
// last ones seen through the new rows: the same groups, entries and keys.
GroupedEntries group_rows(const RowTable& rows, std::string_view field, std::string_view model,
                          const GroupedEntries* previous = nullptr);

// Grouped entries as the streams pass them on: shared and never changed once emitted.
using GroupedRecords = std::shared_ptr<const GroupedEntries>;

}  // namespace quarnsync
