#pragma once

#include "quarnsync/preparations/record_list.hpp"
#include "quarnsync/preparations/shared_views.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarnsync {

// Users ("class" 1) and groups ("class" 2) with resolved memberships:
//   users:  the users as sent, keyed by id;
//   groups: real groups in row order, then one personal group per user (the
//           user's record) unless a real group has the user's id.
// Every group carries "groupIds" (all groups reachable through member groups)
// and "userIds" (its own member users and those of every reachable group),
// both sorted in plain character order.
//
// The records are views of the rows, which must outlive them or be handed
// to hold_rows. Users and groups renamed from shared ones share their views:
// only the records seen through rows changed since have views of their own.
class UsersGroups : public std::enable_shared_from_this<UsersGroups> {
public:
    UsersGroups() = default;

    // Records point into each other's storage: moving keeps them valid, copying would not.
    UsersGroups(const UsersGroups&) = delete;
    UsersGroups& operator=(const UsersGroups&) = delete;
    UsersGroups(UsersGroups&&) = default;
    UsersGroups& operator=(UsersGroups&&) = default;

    const RecordList& users() const { return _users; }
    const RecordList& groups() const { return _groups; }
    // The position among the groups of the group under the id of the user at
    // `user`: its personal group, or the real group with its id.
    std::size_t group_of_user(std::size_t user) const;

    // Whether `other`, a later generation, knows the same users and groups
    // under the same keys at the same positions, each user with the same
    // group: then whatever is found by key or position in one is found alike
    // in the other, and only the records' other fields (such as the labels
    // and the member lists) may differ.
    bool same_owners(const UsersGroups& other) const;
    // Whether every user and group of `before`, an earlier generation, stands
    // here under the same key at the same position, each user with the same
    // group; more users and groups may follow them.
    bool keeps_owners_of(const UsersGroups& before) const;

    // Where each user and each group of `before` stands here, found by key;
    // `gone` for one that is no more.
    struct Places {
        static constexpr std::uint32_t gone = UINT32_MAX;
        std::vector<std::uint32_t> users;
        std::vector<std::uint32_t> groups;
    };
    Places places_of(const UsersGroups& before) const;

    // The JSON form: {"users": map, "groups": map}.
    boost::json::object to_json() const;

    // The generation these users and groups are, seen through new rows, when
    // they were prepared after a rename (see prepare_users_groups); null when
    // prepared otherwise. For telling generations apart only: it may be gone.
    const UsersGroups* renamed_from() const { return _renamed_from; }
    // The generation these users and groups are, seen through new rows, when
    // they were prepared after relations were added, removed or changed (see
    // prepare_users_groups): the groups whose members changed with them count
    // among those seen through rows changed. Null when prepared otherwise.
    // For telling generations apart only: it may be gone.
    const UsersGroups* relinked_from() const { return _relinked_from; }
    // The generation these users and groups are, seen through new rows, when
    // they were prepared after users were added after its rows (see
    // prepare_users_groups): every user and group of it stands here at its
    // place, and the users added and their personal groups follow. The
    // groups whose members changed with them count among those seen through
    // rows changed, as do the users added and their groups. Null when
    // prepared otherwise. For telling generations apart only: it may be gone.
    const UsersGroups* extended_from() const { return _extended_from; }

    // Whether the record of the user at `position` is seen through a row
    // changed since renamed_from() (or relinked_from(), extended_from());
    // true when prepared otherwise.
    bool user_changed(std::size_t position) const;
    // After a rename, a relinking or users added: the positions of the
    // users, and of the groups, seen through rows changed since, in
    // ascending order.
    const std::vector<std::uint32_t>& changed_users() const { return _changed_users; }
    const std::vector<std::uint32_t>& changed_groups() const { return _changed_groups; }

    // The positions among the users of the group's member users, in the
    // order of its "userIds" (none without the field), worked out at the
    // first request and kept for the generations renamed from these, which
    // have the same lists. A DataError when one of them names no user.
    std::span<const std::uint32_t> member_users(std::size_t group) const;

    // Keeps the rows of users and groups, which the records are views of, alive with them.
    void hold_rows(Rows rows) { _rows = std::move(rows); }
    // The same, and the relations they were prepared with, so that the next
    // preparation can tell them unchanged.
    void hold_rows(Rows rows, Rows relations) {
        _rows = std::move(rows);
        _relations = std::move(relations);
    }

private:

    friend UsersGroups prepare_users_groups(const RowTable& usersgroups,
                                            const RowTable& usergrouprels, const UsersGroups* previous);
    friend UsersGroups users_groups_from_rows(const RowTable& usersgroups,
                                              const RowTable& usergrouprels);
    struct Relinked;
    struct Extended;
    friend UsersGroups users_groups_renamed(const UsersGroups& previous, const RowTable& usersgroups,
                                            const Relinked* relinked, Extended* extended);
    friend std::optional<Relinked> relinked_groups(const UsersGroups& previous, const RowTable& usergrouprels,
                                                   const Extended* extended);
    friend std::optional<Extended> users_added_or_removed(const UsersGroups& previous, const RowTable& usersgroups);

    // What a generation of the same owners takes over unchanged: the member
    // lists of the groups, and the digits of ids given as numbers.
    struct Lists {
        std::vector<boost::json::value> lists;
        std::vector<const boost::json::value*> pointers;
        std::deque<std::string> texts;
    };

    RecordList _users;
    RecordList _groups;
    // group_of_user by user position, worked out while the groups are built;
    // shared by the generations renamed or relinked from these.
    std::shared_ptr<const std::vector<std::uint32_t>> _user_groups =
        std::make_shared<const std::vector<std::uint32_t>>();
    // The views of the records: one per user or group row, in row order,
    // then one per personal group.
    SharedViews<RowView> _views;
    // Where each view stands: its row, and its place among the users or the
    // groups (none when a later row of the same id took it); by row, its
    // view and the view of its personal group. Shared by the generations
    // renamed from these.
    struct ViewPlaces {
        static constexpr std::uint32_t none = UINT32_MAX;
        static constexpr std::uint32_t among_groups = 0x80000000U;
        std::vector<std::uint32_t> row_of_view;
        std::vector<std::uint32_t> place_of_view;
        std::vector<std::uint32_t> view_of_row;
        std::vector<std::uint32_t> personal_view_of_row;
    };
    std::shared_ptr<const ViewPlaces> _places;
    // After a rename: the generation renamed from, and the positions of the
    // users and of the groups seen through rows changed since.
    const UsersGroups* _renamed_from = nullptr;
    const UsersGroups* _relinked_from = nullptr;
    const UsersGroups* _extended_from = nullptr;
    std::vector<std::uint32_t> _changed_users;
    std::vector<std::uint32_t> _changed_groups;
    // The member lists of the groups, two per group, and the digits of ids given as numbers.
    std::shared_ptr<Lists> _lists = std::make_shared<Lists>();
    // The member lists of the groups whose members changed with the
    // relations since, each relinking's: the views of those groups point
    // into them.
    std::vector<std::shared_ptr<const Lists>> _relinked_lists;
    // The groups whose members changed with the relations, by ascending
    // position, and their member lists (two per group, in that order).
    struct Relinked {
        std::vector<std::uint32_t> groups;
        std::shared_ptr<Lists> lists;
    };
    // The users of rows added after those of a generation, and their
    // personal groups, put after that generation's: its users and groups
    // (but for the users of rows removed and their personal groups) with
    // these, and the views of these, which the lists point at until the new
    // generation's views take their places.
    struct Extended {
        RecordList users;
        RecordList groups;
        std::vector<std::uint32_t> user_groups;
        std::shared_ptr<ViewPlaces> places;
        // By view of the generation before first_added_view, the view of that
        // generation it is.
        std::vector<std::uint32_t> view_before;
        std::uint32_t first_added_view = 0;
        std::uint32_t first_added_group = 0;
        // The views added, in the order of places: each user's, then its group's.
        std::vector<RowView> views;
        // The ids of the users added, and of those removed, in plain character order.
        std::vector<std::string_view> keys;
        std::vector<std::string_view> removed_keys;
    };
    // member_users by group position, filled as they are asked for: the
    // lists one after another, in room made at the first request for the
    // lists of every group, so that adding one never moves those handed out.
    struct MemberUsers {
        static constexpr std::uint32_t unknown = UINT32_MAX;
        std::vector<std::uint32_t> users;
        // Where the list of each group starts in `users`; unknown until asked for.
        std::vector<std::uint32_t> starts;
    };
    std::shared_ptr<MemberUsers> _member_users = std::make_shared<MemberUsers>();
    // What the records are views of.
    Rows _rows;
    Rows _relations;
};

// Users and groups as the streams pass them on.
using SharedUsersGroups = std::shared_ptr<const UsersGroups>;

// A membership cycle, a relation whose parent is no group, a user or group
// without a usable id: a DataError.
//
// `previous`, when given, are the users and groups prepared last. When they
// were prepared from these very relations (held with hold_rows) and from rows
// that differ only outside what the preparation reads (the "id", "class" and,
// for groups, the member lists stand as before, row by row), the records are
// the new rows seen through the last preparation's structure: a rename costs
// no second resolution of the memberships. When the relations are others,
// read against those held, only the groups whose members they change and
// the groups that reach those have their memberships resolved again. When, besides, `previous` are
// shared and the rows were read against theirs, sharing the storage of the
// rows not changed (RowTable::borrows_unchanged_from), only the records of
// rows changed since get views of their own.
// When users were added after the rows held (read against them, every one
// of those at its place and alike), the users and groups of `previous` keep
// their places, the users added and their personal groups follow, and the
// memberships they come with are resolved as after relations changed
// (extended_from). When users were removed from them as well, the others
// keep their order and those after them move up; the memberships they go
// with are resolved the same way, and no generation before is linked to.
// Anything else is prepared from the rows.
UsersGroups prepare_users_groups(const RowTable& usersgroups, const RowTable& usergrouprels,
                                 const UsersGroups* previous = nullptr);

}  // namespace quarnsync
