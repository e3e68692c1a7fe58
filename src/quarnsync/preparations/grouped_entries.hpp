#pragma once

#include "quarnsync/preparations/shared_views.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/records/text_index.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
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
// entries are views of rows, each group listing its views by their places
// among all of them. It keeps alive what its entries point into.
//
// Groups seen through rows changed in place share the views of the shared
// groups they were regrouped from: only the views of rows changed since have
// views of their own.
class GroupedEntries : public std::enable_shared_from_this<GroupedEntries> {
public:
    GroupedEntries() = default;

    GroupedEntries(const GroupedEntries&) = delete;
    GroupedEntries& operator=(const GroupedEntries&) = delete;
    GroupedEntries(GroupedEntries&&) = default;
    GroupedEntries& operator=(GroupedEntries&&) = default;

    // Keeps the rows the entries are views of alive as long as the groups.
    void hold_rows(Rows rows) { _rows = std::move(rows); }

    // The places among the views of the owner's entries, in order; empty
    // for an owner without records.
    std::span<const std::uint32_t> group(std::string_view owner) const;
    std::size_t size() const { return _owners->texts.size(); }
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
    // Whether the view at `position` shows a row written otherwise than the
    // one of regrouped_from(); true when not regrouped.
    bool view_changed(std::size_t position) const;
    // After a regrouping: the positions of those views, ascending.
    const std::vector<std::uint32_t>& changed_views() const { return _changed_views; }
    // After a regrouping of rows added or removed, or moved to another
    // owner: the owners whose groups list other views than before, each once
    // (an owner may have no group any more). Empty after a regrouping in place.
    const std::vector<std::string>& changed_owners() const { return _changed_owners; }

private:
    friend GroupedEntries group_rows(const RowTable& rows, std::string_view field, std::string_view model,
                                     const GroupedEntries* previous);
    friend GroupedEntries regrouped(const GroupedEntries& previous, const RowTable& rows, std::string_view field);
    friend GroupedEntries grouped_in_places(const RowTable& rows, std::string_view field, std::string_view model,
                                            const GroupedEntries* previous, const std::vector<std::uint32_t>* places);

    // The view at a place, given to the group of an owner, in turn; one
    // `replacing` takes the place of the view with the same key in that
    // group, when there is one.
    struct Placed {
        std::uint32_t group;
        std::uint32_t view;
        bool replacing;
    };
    // The place of the owner's group, filed when the owner is new: `owner`
    // is the text of the identifier `value`.
    std::uint32_t owner_group(std::string_view owner, const boost::json::value& value);
    // The group of the owner; TextIndex::absent for none.
    std::uint32_t find(std::string_view owner) const;
    // Lays the views out group by group, each group in the order given.
    void lay_out(const std::vector<Placed>& placed, bool replacing);

    // Points `view` at `row`, the row of its place in another generation read alike.
    static void see_through(RowView& view, const Row& row);

    // Shared by the groupings that regroup these, which have every view at its place.
    struct Groups {
        // The views of group g are views[starts[g]] up to views[starts[g + 1]].
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> views;
        // The groups by their owners' texts.
        TextIndex index;
    };
    std::shared_ptr<Groups> _groups = std::make_shared<Groups>();
    // The owner of each group as text: a view of the rows of the grouping
    // whose views these are (or share), or the digits of an owner given as a
    // number. Shared along with the views, whose sharers keep those rows
    // alive; a regrouping that copies the views reads the owners from its
    // own rows.
    struct Owners {
        // Grown owner by owner, as the groups are found: a deque moves none
        // of them and keeps no more room than a block.
        std::deque<std::string_view> texts;
        std::deque<std::string> digits;

        // Files `owner`, the text of the identifier `value`, as the next group's owner.
        void add(std::string_view owner, const boost::json::value& value);
    };
    std::shared_ptr<Owners> _owners = std::make_shared<Owners>();
    bool _shares_keys = false;

    // What the entries point into: the views group_rows built (with the
    // digits of ids given as numbers) and their rows.
    SharedViews<RowView> _views;
    // The row of each view and the view of each row (`no_place` for a row
    // without one, and for a place whose row is gone); shared by the
    // groupings that regroup these in place.
    struct Places {
        std::vector<std::uint32_t> row_of_view;
        std::vector<std::uint32_t> view_of_row;
    };
    static constexpr std::uint32_t no_place = UINT32_MAX;
    std::shared_ptr<const Places> _places;
    // Shared with the groups seen through later rows, whose numeric ids are the same.
    std::shared_ptr<std::deque<std::string>> _texts = std::make_shared<std::deque<std::string>>();
    Rows _rows;
    // After a regrouping: the groups regrouped from, and the positions of the
    // views whose rows changed since.
    const GroupedEntries* _regrouped_from = nullptr;
    std::vector<std::uint32_t> _changed_views;
    std::vector<std::string> _changed_owners;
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
// When, besides, `previous` are shared (held by a shared_ptr, as the streams
// hold them) and the rows were read against theirs, sharing the storage of
// the rows not changed (RowTable::borrows_unchanged_from), only the views of
// rows changed since are views of their own.
//
// When rows were added or removed, or moved to another owner, and the rows
// were read against those of `previous` (which no key stands twice in), the
// groups are made again with every view of a row found again at its place
// before, regrouped from `previous`: the views of rows added take new places,
// and those of rows gone leave theirs empty (at most a quarter of the places
// are kept empty; past that, and when a key stands twice, every view takes a
// new place and the groups are regrouped from none).
GroupedEntries group_rows(const RowTable& rows, std::string_view field, std::string_view model,
                          const GroupedEntries* previous = nullptr);

// Grouped entries as the streams pass them on: shared and never changed once emitted.
using GroupedRecords = std::shared_ptr<const GroupedEntries>;

}  // namespace quarnsync
