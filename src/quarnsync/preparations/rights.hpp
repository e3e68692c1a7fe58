#pragma once

#include "quarnsync/preparations/grouped_entries.hpp"
#include "quarnsync/preparations/shared_views.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarnsync {

// Prepared rights keyed by id, in the order of their rows; a later row with
// the same id takes the earlier one's place. Each right is a view of its row
// with the fields the preparation sets, so half a million rights cost no
// copies of their rows. The views point into the rows, the authorization
// points and the users and groups they were prepared from. The rights keep
// the maps alive; the rows must outlive them, or be handed to hold_rows.
//
// Rights carried from shared ones (renamed, or seen through rows changed in
// place: see prepare_rights) share their views: only the rights whose owners
// were renamed or whose rows changed since have views of their own.
class PreparedRights : public std::enable_shared_from_this<PreparedRights> {
public:
    // Whom a right is for: a user, or a group, by its position among the
    // users or the groups the rights were prepared with.
    struct Owner {
        enum class Kind : std::uint8_t { user, group };
        Kind kind;
        std::uint32_t position;
    };

    // One right: the view of its row, and its owner next to it, where a
    // reader of the view finds it without another trip to memory.
    struct Right {
        RowView view;
        Owner owner;
    };

    PreparedRights() = default;
    // Moving keeps every view valid; a copy would point into the original.
    PreparedRights(const PreparedRights&) = delete;
    PreparedRights& operator=(const PreparedRights&) = delete;
    PreparedRights(PreparedRights&&) = default;
    PreparedRights& operator=(PreparedRights&&) = default;

    std::size_t size() const { return _rights.size(); }
    // The right at `position`, in the order of the rows.
    const Right& right(std::size_t position) const { return _rights[position]; }
    // The rights as a record map of JSON records.
    RecordMap to_json() const;

    // Keeps the rows the rights are views of alive as long as the rights.
    void hold_rows(Rows rows) { _rows = std::move(rows); }
    // The rows held; null when none are.
    const Rows& rows() const { return _rows; }
    // The position of the right that the held row at `row` shows; no_right
    // for a row left out or replaced by a later one, and when the places of
    // the rows are not known.
    static constexpr std::uint32_t no_right = UINT32_MAX;
    std::uint32_t right_of_row(std::size_t row) const {
        return _places != nullptr && row < _places->right_of_row.size() ? _places->right_of_row[row] : no_right;
    }

    // The users and groups the rights were prepared with.
    const UsersGroups* users_groups() const { return _users_groups.get(); }
    // The authorization points they were prepared with.
    const Records& authpoints() const { return _authpoints; }

    // The rights these are, read again for the names after a rename or seen
    // through rows changed in place (see prepare_rights); null when prepared
    // otherwise. For telling generations apart only: they may be gone.
    const PreparedRights* carried_from() const { return _carried_from; }
    // Whether the right at `position` is seen through a row written otherwise
    // than the one of carried_from(); false after a rename.
    bool right_changed(std::size_t position) const;
    // The positions of those rights, in ascending order.
    const std::vector<std::uint32_t>& changed_rights() const { return _changed_rights; }
    // After a rename: the positions, ascending, of the rights whose names may
    // read otherwise than in carried_from() (those of the owners whose rows
    // changed); null when any right may.
    const std::vector<std::uint32_t>* renamed_rights() const {
        return _renamed_rights ? &*_renamed_rights : nullptr;
    }

    // The rights these are read again from after rows were added, removed
    // or changed (see prepare_rights); null when prepared otherwise. For
    // telling generations apart only: they may be gone.
    const PreparedRights* read_again_from() const { return _read_again_from; }
    // Then the position among those of the right at `position`, when it is
    // one of them with its row unchanged; no_right for a right read from
    // its row.
    std::uint32_t right_before(std::size_t position) const { return _right_before[position]; }

private:
    friend PreparedRights prepare_rights(const RowTable& rights, Records authpoints,
                                         SharedUsersGroups users_groups, const PreparedRights* previous);
    friend PreparedRights rights_from_rows(const RowTable& rights, Records authpoints,
                                           SharedUsersGroups users_groups);
    friend PreparedRights rights_renamed(const PreparedRights& previous, SharedUsersGroups users_groups);
    friend PreparedRights rights_in_place(const PreparedRights& previous, const RowTable& rights);
    friend std::optional<PreparedRights> rights_read_again(const PreparedRights& previous, const RowTable& rights,
                                                           SharedUsersGroups users_groups,
                                                           const UsersGroups::Places* moved);

    // Gives `right`, a copy of a right of other rights, changes of these:
    // its changes are copied to the end of `_change_values`, which must have
    // room for them (the views point into it).
    void own_changes(Right& right);
    // The changes of a view of these rights, to be written.
    const boost::json::value** changes_of(const Right& right) {
        return _change_values.data() + (right.view.change_values - _change_values.data());
    }
    // Points `right` at `row`, the row of its place in another generation read alike.
    void see_through(Right& right, const Row& row);

    // Every right, in order, and the changes their views point at.
    SharedViews<Right> _rights;
    std::vector<const boost::json::value*> _change_values;
    // The positions of the rights by owner: a user's rights under the user, a
    // group's under the group. Shared by the generations with the same owners
    // at the same places, and more after them that own none of the rights.
    struct ByOwner {
        ByOwner(std::span<const Right> rights, std::size_t users, std::size_t groups);
        // The positions of the rights of the user (or the group) at `position`.
        std::span<const std::uint32_t> of_user(std::size_t position) const;
        std::span<const std::uint32_t> of_group(std::size_t position) const;

        std::vector<std::uint32_t> user_starts;
        std::vector<std::uint32_t> group_starts;
        std::vector<std::uint32_t> positions;
    };
    std::shared_ptr<const ByOwner> _by_owner;
    // Which row each right is a view of, and which right each row shows (none
    // for a row left out or replaced). Shared by the generations whose rows
    // stand where these stood.
    struct RowPlaces {
        static constexpr std::uint32_t none = UINT32_MAX;
        std::vector<std::uint32_t> row_of_right;
        std::vector<std::uint32_t> right_of_row;
        // Whether a later row took the place of an earlier one of the same id.
        bool replaced = false;
    };
    std::shared_ptr<const RowPlaces> _places;
    // Texts and values the views show that are in no row: ids given as
    // numbers, and the group ids as text. Shared with the rights renamed
    // from these, which show the same, and with the rights read again from
    // these for the same users and groups, which add the ids of groups that
    // had no right (only ever added to, so the views of either stay valid).
    struct Stored {
        std::deque<std::string> texts;
        std::deque<boost::json::value> values;
    };
    std::shared_ptr<Stored> _stored = std::make_shared<Stored>();
    Rows _rows;
    Records _authpoints;
    SharedUsersGroups _users_groups;
    // The rights carried from, and the positions of the rights whose rows
    // changed since (none after a rename).
    const PreparedRights* _carried_from = nullptr;
    std::vector<std::uint32_t> _changed_rights;
    std::optional<std::vector<std::uint32_t>> _renamed_rights;
    // The rights read again from, and the position among them of each right.
    const PreparedRights* _read_again_from = nullptr;
    std::vector<std::uint32_t> _right_before;
};

// The rights of users and groups known in `users_groups` (the result of
// prepare_users_groups). Each gets "accessPointId" (of its authorization
// point in `authpoints`, or null); a user's right gets "userName", and every
// kept right "groupId" and "groupName" (a user's through the personal group);
// a group's right loses "userId".
//
// `previous`, when given, are the rights prepared last. When they were
// prepared from these very rows and authorization points, for users and
// groups with the same owners (UsersGroups::same_owners), only the names are
// read again: a user or group renamed costs no second pass over the rows.
// When, besides, the users and groups were renamed or relinked from those of
// `previous` (UsersGroups::renamed_from, relinked_from) and `previous` are shared (held by a
// shared_ptr, as the groups of prepare_accesspoint_rights hold them), only
// the rights of owners whose rows changed since get views of their own; the
// others are the very views of the last rights prepared otherwise than by a
// rename, which the new rights keep alive.
// When they were prepared from rows (held with hold_rows) that read alike
// with `rights` row by row (as many rows, each with the same "id", "userId",
// "authorizationPointId" and "timeProfileId", written alike), with the same
// authorization points and the very same users and groups, the rights are
// the last ones seen through the new rows. When, besides, `previous` are
// shared and the rows were read against theirs, sharing the storage of the
// rows not changed (RowTable::borrows_unchanged_from), only the rights whose
// rows changed get views of their own, the others staying the views of the
// shared ones, whose rows read alike.
// When rows were added, removed or changed otherwise, or users and groups
// added, removed or moved, and the rows were read against the held ones
// (every row found again in its order) with the same authorization points,
// the rights of the rows found again unchanged whose owners are still there
// are the last ones, with the names put in anew; only the other rows are
// read.
PreparedRights prepare_rights(const RowTable& rights, Records authpoints, SharedUsersGroups users_groups,
                              const PreparedRights* previous = nullptr);

}  // namespace quarnsync
