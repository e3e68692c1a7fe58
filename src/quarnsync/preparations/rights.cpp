#include "quarnsync/preparations/rights.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/log.hpp"
#include "quarnsync/records/data_error.hpp"
#include "quarnsync/records/json_content.hpp"
#include "quarnsync/records/spare_vector.hpp"
#include "quarnsync/records/text_index.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

const std::string_view rights_model = wire_name(Models::rights);

// Rights with no access point point here.
const json::value no_accesspoint;

const json::value& required_label(RecordEntry record) {
    const json::value* label = record.field("label");
    if (label == nullptr) throw DataError::missing_field("UsersGroups", record_id_of(record), "label");
    return *label;
}

// The "accessPointId" of the authorization point `authpoint_id` names.
const json::value& access_point_of(const json::value& authpoint_id, const RecordMap& authpoints) {
    const IdText id(authpoint_id);
    if (!id.is_identifier()) {
        return no_accesspoint;
    }
    const auto* authpoint = authpoints.if_contains(id.text());
    if (authpoint == nullptr || !authpoint->is_object()) {
        return no_accesspoint;
    }
    const auto* accesspoint_id = authpoint->get_object().if_contains("accessPointId");
    return accesspoint_id != nullptr ? *accesspoint_id : no_accesspoint;
}

// The fields a right's view changes: a user's right names the user and the
// personal group, a group's right the group and loses "userId". The views
// also list "userId" and "timeProfileId" as the row has them (null where it
// has not), so that the assembly reads them without searching the row.
constexpr std::string_view user_right_changes[] = {"accessPointId", "userName", "groupId",
                                                   "groupName",     "userId",   "timeProfileId"};
constexpr std::string_view lone_user_right_changes[] = {"accessPointId", "userName", "userId", "timeProfileId"};
constexpr std::string_view group_right_changes[] = {"accessPointId", "groupId", "groupName", "userId",
                                                    "timeProfileId"};

// Labels looked up once per user or group, by position in its list.
class Labels {
public:
    explicit Labels(const RecordList& records) : _records(records), _labels(records.size(), nullptr) {}

    const json::value& of(std::size_t position) {
        const json::value*& label = _labels[position];
        if (label == nullptr) label = &required_label(_records.at(position));
        return *label;
    }

private:
    const RecordList& _records;
    std::vector<const json::value*> _labels;
};

}  // namespace

PreparedRights::~PreparedRights() {
    SpareVector<Right>::give(std::move(_rights));
    SpareVector<const json::value*>::give(std::move(_change_values));
}

RecordMap PreparedRights::to_json() const {
    RecordMap records;
    records.reserve(_rights.size());
    for (const Right& right : _rights) {
        records.emplace(right.view.key, RecordEntry(&right.view).to_json(records.storage()));
    }
    return records;
}

// A right and its view, the first member of a standard-layout struct, share
// one address: the view leads to its right.
static_assert(std::is_standard_layout_v<PreparedRights::Right>);

const PreparedRights::Owner* PreparedRights::owner_of(const RowView& view) const {
    const auto* right = reinterpret_cast<const Right*>(&view);
    // std::less orders any two pointers: the view of some other list is told
    // apart without comparing unrelated pointers with <.
    constexpr std::less<const Right*> before{};
    if (before(right, _rights.data()) || !before(right, _rights.data() + _rights.size())) return nullptr;
    return &right->owner;
}

Counterpart PreparedRights::counterpart(const PreparedRights& previous, RecordEntry right) const {
    const RowView* view = right.view();
    if (&previous != _carried_from || view == nullptr || previous.owner_of(*view) == nullptr) return {};
    const auto index = static_cast<std::size_t>(reinterpret_cast<const Right*>(view) - previous._rights.data());
    return {RecordEntry(&_rights[index].view), !_changed_rights.empty() && _changed_rights[index]};
}

PreparedRights rights_from_rows(const RowTable& rights, Records authpoints, SharedUsersGroups users_groups) {
    using Owner = PreparedRights::Owner;
    const UsersGroups& owners = *users_groups;
    const RecordList& users = owners.users();
    const RecordList& groups = owners.groups();
    constexpr std::size_t none = RecordList::npos;
    // Kept rights hold positions in 32 bits, so that half a million of them stay small.
    constexpr std::uint32_t no_position = UINT32_MAX;
    const auto position_of = [](std::size_t position) {
        return position == none ? no_position : static_cast<std::uint32_t>(position);
    };

    // The kept rows by id, each with the user and the group its "userId"
    // names; a later right with the same id takes the earlier one's place.
    struct Kept {
        std::string_view id;
        const Row* row;
        const json::value* authpoint_id;
        const json::value* user_id;
        const json::value* profile_id;
        // Positions among the users and the groups, none when the id names none.
        std::uint32_t user;
        std::uint32_t group;
    };
    PreparedRights prepared;
    std::vector<Kept> kept;
    kept.reserve(rights.size());
    TextIndex positions(rights.size());
    const auto id_at = [&kept](std::uint32_t position) { return kept[position].id; };
    for (std::size_t index = 0; index < rights.size(); ++index) {
        const Row& row = row_at(rights, index, rights_model);
        const json::value* user_id = nullptr;
        const json::value* id_value = nullptr;
        const json::value* authpoint_id = nullptr;
        const json::value* profile_id = nullptr;
        for (const auto& field : row) {
            if (field.key() == "userId") {
                user_id = &field.value();
            } else if (field.key() == "id") {
                id_value = &field.value();
            } else if (field.key() == "authorizationPointId") {
                authpoint_id = &field.value();
            } else if (field.key() == "timeProfileId") {
                profile_id = &field.value();
            }
        }
        if (user_id == nullptr) {
            continue;
        }
        const IdText owner(*user_id);
        if (!owner.is_identifier()) {
            continue;
        }
        const std::size_t user = users.find(owner.text());
        // A user's id names the user's personal group (or a real group of that id).
        const std::size_t group = user != none ? owners.group_of_user(user) : groups.find(owner.text());
        if (user == none && group == none) {
            continue;
        }
        if (id_value == nullptr) {
            throw DataError::missing_field(rights_model, "", "id");
        }
        const IdText id(*id_value);
        if (!id.is_identifier()) {
            required_id(row, "id", rights_model);
        }
        // A text id is shown as it stands in the row; a numeric one needs its digits kept.
        const std::string_view key = id_value->is_string() ? id.text() : prepared._stored->texts.emplace_back(id.text());
        const auto next = static_cast<std::uint32_t>(kept.size());
        const Kept right{key, &row, authpoint_id, user_id, profile_id, position_of(user), position_of(group)};
        const std::uint32_t position = positions.find_or_add(key, next, id_at);
        if (position == next) {
            kept.push_back(right);
        } else {
            kept[position] = right;
        }
    }

    // At most six changes per right; reserved at once, so that the views can point into them.
    prepared._rights = SpareVector<PreparedRights::Right>::take(kept.size());
    prepared._change_values = SpareVector<const json::value*>::take(kept.size() * 6);
    std::vector<const json::value*> group_ids(groups.size(), nullptr);
    Labels user_labels(users);
    Labels group_labels(groups);
    for (const Kept& right : kept) {
        if (right.authpoint_id == nullptr) {
            throw DataError::missing_field(rights_model, right.id, "authorizationPointId");
        }
        const json::value** const values = prepared._change_values.data() + prepared._change_values.size();
        const std::string_view* keys = right.user == no_position    ? group_right_changes
                                       : right.group == no_position ? lone_user_right_changes
                                                             : user_right_changes;
        prepared._change_values.push_back(&access_point_of(*right.authpoint_id, *authpoints));
        if (right.user != no_position) {
            prepared._change_values.push_back(&user_labels.of(right.user));
        }
        if (right.group != no_position) {
            const json::value*& group_id = group_ids[right.group];
            if (group_id == nullptr) {
                group_id = &prepared._stored->values.emplace_back(json::string(groups.at(right.group).key()));
            }
            prepared._change_values.push_back(group_id);
            prepared._change_values.push_back(&group_labels.of(right.group));
        }
        // A group's right loses "userId"; a user's keeps the row's.
        prepared._change_values.push_back(right.user == no_position ? nullptr : right.user_id);
        prepared._change_values.push_back(right.profile_id);
        const auto count = static_cast<std::uint32_t>(prepared._change_values.data() +
                                                      prepared._change_values.size() - values);
        const Owner owner = right.user != no_position ? Owner{Owner::Kind::user, right.user}
                                                      : Owner{Owner::Kind::group, right.group};
        prepared._rights.push_back({RowView{right.id, right.row, keys, values, count}, owner});
    }
    prepared._authpoints = std::move(authpoints);
    prepared._users_groups = std::move(users_groups);
    return prepared;
}

// The rights of `previous` for users and groups with the same owners: the
// same rows, keys, owners, authorization points and group ids; the names are
// read again in the order a preparation from the rows reads them, so that a
// missing label fails alike.
PreparedRights rights_renamed(const PreparedRights& previous, SharedUsersGroups users_groups) {
    using Owner = PreparedRights::Owner;
    const UsersGroups& owners = *users_groups;
    PreparedRights prepared;
    // Everything but the names stands as before, in the same places: the
    // views and their changes are copied whole and the names put in.
    prepared._rights = SpareVector<PreparedRights::Right>::copy(previous._rights);
    prepared._change_values = SpareVector<const json::value*>::copy(previous._change_values);
    // The ids given as numbers and the group ids stand as before.
    prepared._stored = previous._stored;
    Labels user_labels(owners.users());
    Labels group_labels(owners.groups());
    const json::value* const* const from = previous._change_values.data();
    for (PreparedRights::Right& right : prepared._rights) {
        RowView& view = right.view;
        const json::value** const values = prepared._change_values.data() + (view.change_values - from);
        view.change_values = values;
        // After the access point: the user's name, then the group's id and name.
        std::size_t change = 1;
        if (right.owner.kind == Owner::Kind::user) values[change++] = &user_labels.of(right.owner.position);
        if (view.change_keys != lone_user_right_changes) {
            const std::size_t group = right.owner.kind == Owner::Kind::user ? owners.group_of_user(right.owner.position)
                                                                            : right.owner.position;
            values[change + 1] = &group_labels.of(group);
        }
    }
    prepared._authpoints = previous._authpoints;
    prepared._users_groups = std::move(users_groups);
    prepared._carried_from = &previous;
    return prepared;
}

namespace {

// Whether each row reads as the one at its place before for the preparation.
bool rights_alike(const RowTable& before, const RowTable& rows) {
    if (before.size() != rows.size()) return false;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        for (const std::string_view field : {"id", "userId", "authorizationPointId", "timeProfileId"}) {
            if (!json_same_member(before[index], rows[index], field)) return false;
        }
    }
    return true;
}

}  // namespace

// The rights of `previous` seen through rows that read alike for the
// preparation: each a view of the new row at its old row's place, with the
// row's "userId" and "timeProfileId" of the new row. Null rights (none
// carried from) when a right is the view of none of the held rows.
PreparedRights rights_in_place(const PreparedRights& previous, const RowTable& rights) {
    const RowTable& before = *previous._rows;
    PreparedRights prepared;
    prepared._rights = SpareVector<PreparedRights::Right>::copy(previous._rights);
    prepared._change_values = SpareVector<const json::value*>::copy(previous._change_values);
    prepared._changed_rights.assign(prepared._rights.size(), false);
    const json::value* const* from = previous._change_values.data();
    for (std::size_t index = 0; index < prepared._rights.size(); ++index) {
        RowView& view = prepared._rights[index].view;
        const std::size_t position = before.position(view.row);
        if (position == before.size()) return {};
        const Row& row = rights[position];
        prepared._changed_rights[index] = !json_same(*view.row, row);
        view.row = &row;
        if (const json::value* id = row.if_contains("id"); id->is_string()) view.key = id->get_string();
        const json::value** values = prepared._change_values.data() + (view.change_values - from);
        view.change_values = values;
        // The last two changes are the row's "userId" (null for a group's right) and "timeProfileId".
        const json::value*& user_id = values[view.change_count - 2];
        if (user_id != nullptr) user_id = row.if_contains("userId");
        const json::value*& profile_id = values[view.change_count - 1];
        if (profile_id != nullptr) profile_id = row.if_contains("timeProfileId");
    }
    prepared._stored = previous._stored;
    prepared._authpoints = previous._authpoints;
    prepared._users_groups = previous._users_groups;
    prepared._carried_from = &previous;
    return prepared;
}

PreparedRights prepare_rights(const RowTable& rights, Records authpoints, SharedUsersGroups users_groups,
                              const PreparedRights* previous) {
    log::debug("prepare_rights");
    if (previous != nullptr && previous->_rows != nullptr && previous->_authpoints == authpoints) {
        if (previous->_rows.get() == &rights && previous->_users_groups != nullptr &&
            previous->_users_groups->same_owners(*users_groups)) {
            return rights_renamed(*previous, std::move(users_groups));
        }
        if (previous->_users_groups == users_groups && rights_alike(*previous->_rows, rights)) {
            PreparedRights prepared = rights_in_place(*previous, rights);
            if (prepared._carried_from != nullptr) return prepared;
        }
    }
    return rights_from_rows(rights, std::move(authpoints), std::move(users_groups));
}

GroupedEntries prepare_accesspoint_rights(PreparedRights&& rights, const GroupedEntries* previous) {
    log::debug("prepare_accesspoint_rights");
    const auto prepared = std::make_shared<const PreparedRights>(std::move(rights));
    const PreparedRights* carried_from = prepared->carried_from();
    if (previous != nullptr && carried_from != nullptr && previous->prepared_rights() == carried_from &&
        carried_from->size() == prepared->size()) {
        // The carried rights have the same access points at the same places.
        const PreparedRights::Right* const before = carried_from->rights().data();
        const PreparedRights::Right* const now = prepared->rights().data();
        GroupedEntries grouped = previous->with_entries([&](RecordEntry entry) {
            // A right and its view share one address.
            const auto* right = reinterpret_cast<const PreparedRights::Right*>(entry.view());
            return RecordEntry(&now[right - before].view);
        });
        grouped.hold_rights(prepared);
        return grouped;
    }
    GroupedEntries grouped;
    for (const PreparedRights::Right& each : prepared->rights()) {
        const RecordEntry right(&each.view);
        const json::value& accesspoint_id = *right.field("accessPointId");
        const IdText accesspoint(accesspoint_id);
        if (accesspoint.is_null()) {
            continue;
        }
        if (!accesspoint.is_identifier()) {
            throw DataError(rights_model, each.view.key, "accessPointId",
                            fmt::format("field 'accessPointId' is not an identifier: {}",
                                        json::serialize(accesspoint_id)));
        }
        grouped.add(accesspoint.text(), right);
    }
    grouped.hold_rights(prepared);
    return grouped;
}

}  // namespace quarnsync
