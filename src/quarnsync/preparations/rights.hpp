#pragma once

#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/grouped_entries.hpp"
#include "quarnsync/records/record_entry.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quarnsync {

// Prepared rights keyed by id, in the order of their rows; a later row with
// the same id takes the earlier one's place. Each right is a view of its row
// with the fields the preparation sets, so half a million rights cost no
// copies of their rows. The views point into the rows, the authorization
// points and the users and groups they were prepared from: those must
// outlive the rights, or be handed to keep_alive.
class PreparedRights {
public:
    PreparedRights() = default;
    // Moving keeps every view valid; a copy would point into the original.
    PreparedRights(const PreparedRights&) = delete;
    PreparedRights& operator=(const PreparedRights&) = delete;
    PreparedRights(PreparedRights&&) = default;
    PreparedRights& operator=(PreparedRights&&) = default;

    std::span<const RowView> records() const { return _views; }
    std::size_t size() const { return _views.size(); }
    // The rights as a record map of JSON records.
    RecordMap to_json() const;

    void keep_alive(std::shared_ptr<const void> value) { _kept.push_back(std::move(value)); }

    // The users and groups the rights were prepared with. A right's view is
    // tagged with its owner there: tag / 2 - 1 is the position of the user
    // (odd tags) or of the group (even tags).
    const UsersGroups* basis() const { return _basis; }
    static constexpr bool tags_user(std::uint32_t tag) { return (tag & 1) != 0; }
    static constexpr std::size_t tagged_position(std::uint32_t tag) { return tag / 2 - 1; }

private:
    friend PreparedRights prepare_rights(const boost::json::array& rights, const RecordMap& authpoints,
                                         const UsersGroups& users_groups);

    std::vector<RowView> _views;
    std::vector<const boost::json::value*> _change_values;
    // Texts and values the views show that are in no row: ids given as
    // numbers, and the group ids as text.
    std::deque<std::string> _texts;
    std::deque<boost::json::value> _values;
    std::vector<std::shared_ptr<const void>> _kept;
    const UsersGroups* _basis = nullptr;
};

// The rights of users and groups known in `users_groups` (the result of
// prepare_users_groups). Each gets "accessPointId" (of its authorization
// point in `authpoints`, or null); a user's right gets "userName", and every
// kept right "groupId" and "groupName" (a user's through the personal group);
// a group's right loses "userId".
PreparedRights prepare_rights(const boost::json::array& rights, const RecordMap& authpoints,
                              const UsersGroups& users_groups);

// Prepared rights grouped by "accessPointId"; rights without an access point
// are left out. The groups keep the rights alive.
GroupedEntries prepare_accesspoint_rights(PreparedRights&& rights);

}  // namespace quarnsync
