#include "quarnsync/preparations/rights.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/text_index.hpp"
#include "quarnsync/service/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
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
// also list "timeProfileId" as the row has it (null where it has not), so
// that the assembly, which reads it of every right of every dataset, finds
// it without searching the row. A user's "userId" is read from the row.
constexpr std::string_view user_right_changes[] = {"accessPointId", "timeProfileId", "userName", "groupId",
                                                   "groupName"};
constexpr std::string_view lone_user_right_changes[] = {"accessPointId", "timeProfileId", "userName"};
constexpr std::string_view group_right_changes[] = {"accessPointId", "timeProfileId", "groupId", "groupName",
                                                    "userId"};
// The place of "timeProfileId" among the changes.
constexpr std::size_t profile_change = 1;
// The most changes of a right's view: reserved for each right at once, so
// that the views can point into them.
constexpr std::size_t most_changes = 5;

// Labels looked up once per user or group, by position in its list.
// Whether `rights` written for these owners name most of them, so that their
// names are best looked up at once.
bool name_most_owners(std::size_t rights, const RecordList& users) { return rights >= users.size() / 4; }

class Labels {
public:
    // With `every_one`, for a caller that names most of the records: every
    // label is looked up at once, record after record. Looked up in the order
    // the rights name their owners, each would be a trip to memory of its own.
    // Without, the labels named are remembered as they are asked for, and a
    // rename of one owner among a hundred thousand costs no list of them all.
    Labels(const RecordList& records, bool every_one) : _records(records) {
        if (!every_one) return;
        _labels.resize(records.size());
        for (std::size_t position = 0; position < records.size(); ++position) {
            const json::value* label = records.at(position).field("label");
            // A record without one fails only when a right names it.
            _labels[position] = label != nullptr ? label : &missing;
        }
    }

    // The label when looked up at once and there; null otherwise (of()
    // then fails for a record without one).
    const json::value* known(std::size_t position) const {
        if (position >= _labels.size() || _labels[position] == &missing) return nullptr;
        return _labels[position];
    }

    const json::value& of(std::size_t position) {
        if (_labels.empty()) {
            const json::value*& label = _asked[position];
            if (label == nullptr) label = &required_label(_records.at(position));
            return *label;
        }
        const json::value*& label = _labels[position];
        if (label == &missing) label = &required_label(_records.at(position));
        return *label;
    }

private:
    static inline const json::value missing;
    const RecordList& _records;
    // Every label by position, or none yet (see `_asked`).
    std::vector<const json::value*> _labels;
    std::unordered_map<std::size_t, const json::value*> _asked;
};

// Where the changes of a right's view hold the names it shows: after the
// access point and the time profile, the user's name (a user's right), then
// the group's id and name (all but a lone user's right); none where it
// shows none.
struct NamePlaces {
    std::optional<std::size_t> user_name;
    std::optional<std::size_t> group_id;
    std::optional<std::size_t> group_name;
};

NamePlaces name_places(const PreparedRights::Right& right) {
    NamePlaces places;
    std::size_t change = profile_change + 1;
    if (right.owner.kind == PreparedRights::Owner::Kind::user) places.user_name = change++;
    if (right.view.change_keys != lone_user_right_changes) {
        places.group_id = change;
        places.group_name = change + 1;
    }
    return places;
}

// Points the names the view of `right` shows (its changes at `values`) at
// those of its owner and the owner's group among `owners`.
void relabel(PreparedRights::Right& right, const json::value** values, const UsersGroups& owners,
             Labels& user_labels, Labels& group_labels) {
    using Owner = PreparedRights::Owner;
    right.view.change_values = values;
    const NamePlaces places = name_places(right);
    if (places.user_name) values[*places.user_name] = &user_labels.of(right.owner.position);
    if (places.group_name) {
        const std::size_t group = right.owner.kind == Owner::Kind::user ? owners.group_of_user(right.owner.position)
                                                                        : right.owner.position;
        values[*places.group_name] = &group_labels.of(group);
    }
}

}  // namespace

RecordMap PreparedRights::to_json() const {
    RecordMap records;
    records.reserve(size());
    for (std::size_t position = 0; position < size(); ++position) {
        const RowView& view = right(position).view;
        records.emplace(view.key, RecordEntry(&view).to_json(records.storage()));
    }
    return records;
}

bool PreparedRights::right_changed(std::size_t position) const {
    return std::binary_search(_changed_rights.begin(), _changed_rights.end(), position);
}

void PreparedRights::own_changes(Right& right) {
    const json::value** const values = _change_values.data() + _change_values.size();
    _change_values.insert(_change_values.end(), right.view.change_values,
                          right.view.change_values + right.view.change_count);
    right.view.change_values = values;
}

void PreparedRights::see_through(Right& right, const Row& row) {
    RowView& view = right.view;
    view.row = &row;
    if (const json::value* id = row.if_contains("id"); id->is_string()) view.key = id->get_string();
    const json::value*& profile_id = changes_of(right)[profile_change];
    if (profile_id != nullptr) profile_id = row.if_contains("timeProfileId");
}

PreparedRights::ByOwner::ByOwner(std::span<const Right> rights, std::size_t users, std::size_t groups)
    : user_starts(users + 1, 0), group_starts(groups + 1, 0), positions(rights.size()) {
    // Counted, then placed: the users' rights first, then the groups'.
    for (const Right& right : rights) {
        std::vector<std::uint32_t>& starts = right.owner.kind == Owner::Kind::user ? user_starts : group_starts;
        ++starts[right.owner.position + 1];
    }
    for (std::size_t user = 0; user < users; ++user) user_starts[user + 1] += user_starts[user];
    group_starts[0] = user_starts[users];
    for (std::size_t group = 0; group < groups; ++group) group_starts[group + 1] += group_starts[group];
    std::vector<std::uint32_t> next_user(user_starts.begin(), user_starts.end() - 1);
    std::vector<std::uint32_t> next_group(group_starts.begin(), group_starts.end() - 1);
    for (std::size_t position = 0; position < rights.size(); ++position) {
        const Owner owner = rights[position].owner;
        std::uint32_t& next = owner.kind == Owner::Kind::user ? next_user[owner.position] : next_group[owner.position];
        positions[next++] = static_cast<std::uint32_t>(position);
    }
}

// Users and groups added after those counted own no right of these.
std::span<const std::uint32_t> PreparedRights::ByOwner::of_user(std::size_t position) const {
    if (position + 1 >= user_starts.size()) return {};
    return std::span(positions).subspan(user_starts[position], user_starts[position + 1] - user_starts[position]);
}

std::span<const std::uint32_t> PreparedRights::ByOwner::of_group(std::size_t position) const {
    if (position + 1 >= group_starts.size()) return {};
    return std::span(positions).subspan(group_starts[position], group_starts[position + 1] - group_starts[position]);
}

namespace {

// Kept rights hold positions in 32 bits, so that half a million of them stay small.
constexpr std::uint32_t no_position = UINT32_MAX;

// A row read for the right it keeps: the fields the right is made of, and
// the user and the group its "userId" names.
struct KeptRow {
    std::string_view id;
    const Row* row;
    std::uint32_t row_index;
    const json::value* authpoint_id;
    const json::value* profile_id;
    // Positions among the users and the groups, none when the id names none.
    std::uint32_t user;
    std::uint32_t group;
};

// The fields of a right's row that its right is made of; null where the row has none.
struct RightFields {
    const json::value* id = nullptr;
    const json::value* user_id = nullptr;
    const json::value* authpoint_id = nullptr;
    const json::value* profile_id = nullptr;
};

RightFields right_fields(const Row& row) {
    RightFields fields;
    for (const auto& field : row) {
        if (field.key() == "userId") {
            fields.user_id = &field.value();
        } else if (field.key() == "id") {
            fields.id = &field.value();
        } else if (field.key() == "authorizationPointId") {
            fields.authpoint_id = &field.value();
        } else if (field.key() == "timeProfileId") {
            fields.profile_id = &field.value();
        }
    }
    return fields;
}

// The right the row at `index` keeps: none when the row names no user or
// group among `owners`. The digits of an id given as a number go to `texts`.
std::optional<KeptRow> read_right(const RowTable& rights, std::size_t index, const UsersGroups& owners,
                                  std::deque<std::string>& texts) {
    constexpr std::size_t none = RecordList::npos;
    const auto position_of = [](std::size_t position) {
        return position == none ? no_position : static_cast<std::uint32_t>(position);
    };
    const Row& row = row_at(rights, index, rights_model);
    const RightFields fields = right_fields(row);
    if (fields.user_id == nullptr) return std::nullopt;
    const IdText owner(*fields.user_id);
    if (!owner.is_identifier()) return std::nullopt;
    const std::size_t user = owners.users().find(owner.text());
    // A user's id names the user's personal group (or a real group of that id).
    const std::size_t group = user != none ? owners.group_of_user(user) : owners.groups().find(owner.text());
    if (user == none && group == none) return std::nullopt;
    if (fields.id == nullptr) throw DataError::missing_field(rights_model, "", "id");
    const IdText id(*fields.id);
    if (!id.is_identifier()) required_id(row, "id", rights_model);
    // A text id is shown as it stands in the row; a numeric one needs its digits kept.
    const std::string_view key = fields.id->is_string() ? id.text() : texts.emplace_back(id.text());
    return KeptRow{key, &row, static_cast<std::uint32_t>(index), fields.authpoint_id, fields.profile_id,
                   position_of(user), position_of(group)};
}

// The owner of the right of a row read with read_right.
PreparedRights::Owner owner_of(const KeptRow& row) {
    using Owner = PreparedRights::Owner;
    return row.user != no_position ? Owner{Owner::Kind::user, row.user} : Owner{Owner::Kind::group, row.group};
}

// The row of a right placed by its id and owner, `row_index` in its table,
// read again for what the right's view shows, as read_right read it.
KeptRow placed_row(const PreparedRights::Right& right, std::uint32_t row_index, const UsersGroups& owners) {
    using Owner = PreparedRights::Owner;
    const RightFields fields = right_fields(*right.view.row);
    const bool user = right.owner.kind == Owner::Kind::user;
    const std::size_t group = user ? owners.group_of_user(right.owner.position) : right.owner.position;
    return KeptRow{right.view.key,
                   right.view.row,
                   row_index,
                   fields.authpoint_id,
                   fields.profile_id,
                   user ? right.owner.position : no_position,
                   group == RecordList::npos ? no_position : static_cast<std::uint32_t>(group)};
}

// Writes the views of rights: their changes go to the end of a list that
// has room for them (the views point into it), the names are the owners'
// and each group's id is written once.
class RightWriter {
public:
    // `every_owner`: most owners have a right to write, whose names are looked up at once.
    RightWriter(const UsersGroups& owners, const RecordMap& authpoints, std::vector<const json::value*>& changes,
                std::deque<json::value>& values, bool every_owner)
        : _owners(owners),
          _authpoints(authpoints),
          _changes(changes),
          _values(values),
          _user_labels(owners.users(), every_owner),
          _group_labels(owners.groups(), every_owner),
          _group_ids(owners.groups().size(), nullptr) {}

    // The right of a row read with read_right.
    PreparedRights::Right write(const KeptRow& right) {
        if (right.authpoint_id == nullptr) {
            throw DataError::missing_field(rights_model, right.id, "authorizationPointId");
        }
        const json::value** const values = _changes.data() + _changes.size();
        const std::string_view* keys = right.user == no_position    ? group_right_changes
                                       : right.group == no_position ? lone_user_right_changes
                                                                    : user_right_changes;
        _changes.push_back(&access_point_of(*right.authpoint_id, _authpoints));
        _changes.push_back(right.profile_id);
        if (right.user != no_position) _changes.push_back(&_user_labels.of(right.user));
        if (right.group != no_position) {
            _changes.push_back(&group_id(right.group));
            _changes.push_back(&_group_labels.of(right.group));
        }
        // A group's right loses "userId".
        if (right.user == no_position) _changes.push_back(nullptr);
        const auto count = static_cast<std::uint32_t>(_changes.data() + _changes.size() - values);
        return {RowView{right.id, right.row, keys, values, count}, owner_of(right)};
    }

    // `right`, a right of the same owner written for these users and groups,
    // with its changes copied to the end of the list.
    PreparedRights::Right copy(const PreparedRights::Right& right) {
        PreparedRights::Right written = right;
        const json::value** const values = append_changes(written);
        // The group's id is written once, and rights written later share it.
        if (const std::optional<GroupPlace> place = group_place(right)) {
            const json::value*& id = _group_ids[place->group];
            if (id == nullptr) id = values[place->change];
        }
        return written;
    }

    // `right`, a right of the same owner written for other users and groups,
    // with its changes copied to the end of the list and the names and the
    // group's id put in anew.
    PreparedRights::Right rewrite(const PreparedRights::Right& right) {
        PreparedRights::Right written = right;
        const json::value** const values = append_changes(written);
        relabel(written, values, _owners, _user_labels, _group_labels);
        if (const std::optional<GroupPlace> place = group_place(right)) {
            values[place->change] = &group_id(place->group);
        }
        return written;
    }

    // What the rights of one owner before show after the owners moved: its
    // place now (gone for one gone), its name, and its group's id and name
    // (null where there is none, or the name is missing).
    struct MovedOwner {
        std::uint32_t now = UsersGroups::Places::gone;
        const json::value* name = nullptr;
        const json::value* group_id = nullptr;
        const json::value* group_name = nullptr;
    };

    // By owner before, for the owners that `rights` name: written once per
    // owner, owner after owner, so that rewriting half a million rights reads
    // one entry of each right's owner rather than its records in turn.
    struct MovedOwners {
        std::vector<MovedOwner> users;
        std::vector<MovedOwner> groups;
    };
    MovedOwners moved_owners(const SharedViews<PreparedRights::Right>& rights, const UsersGroups& before,
                             const UsersGroups::Places& moved) {
        using Owner = PreparedRights::Owner;
        MovedOwners owners;
        owners.users.resize(before.users().size());
        owners.groups.resize(before.groups().size());
        std::vector<bool> named_users(owners.users.size(), false);
        std::vector<bool> named_groups(owners.groups.size(), false);
        for (std::size_t position = 0; position < rights.size(); ++position) {
            const Owner owner = rights[position].owner;
            (owner.kind == Owner::Kind::user ? named_users : named_groups)[owner.position] = true;
        }
        const auto group_names = [&](MovedOwner& owner, std::size_t group) {
            if (group == RecordList::npos) return;
            owner.group_id = &group_id(group);
            owner.group_name = _group_labels.known(group);
        };
        for (std::size_t user = 0; user < owners.users.size(); ++user) {
            MovedOwner& owner = owners.users[user];
            owner.now = moved.users[user];
            if (!named_users[user] || owner.now == UsersGroups::Places::gone) continue;
            owner.name = _user_labels.known(owner.now);
            group_names(owner, _owners.group_of_user(owner.now));
        }
        for (std::size_t group = 0; group < owners.groups.size(); ++group) {
            MovedOwner& owner = owners.groups[group];
            owner.now = moved.groups[group];
            if (named_groups[group] && owner.now != UsersGroups::Places::gone) group_names(owner, owner.now);
        }
        return owners;
    }

    // As rewrite(), `right` with its owner put where it stands now, from
    // what `owner` tells of it; none when that lacks a name the right shows,
    // which rewrite() then reports.
    std::optional<PreparedRights::Right> rewrite(PreparedRights::Right right, const MovedOwner& owner) {
        const NamePlaces places = name_places(right);
        if ((places.user_name && owner.name == nullptr) ||
            (places.group_id && (owner.group_id == nullptr || owner.group_name == nullptr))) {
            return std::nullopt;
        }
        right.owner.position = owner.now;
        const json::value** const values = append_changes(right);
        if (places.user_name) values[*places.user_name] = owner.name;
        if (places.group_id) {
            values[*places.group_id] = owner.group_id;
            values[*places.group_name] = owner.group_name;
        }
        return right;
    }

private:
    // The group a right names, and the place of its id among the right's changes.
    struct GroupPlace {
        std::size_t group;
        std::size_t change;
    };
    std::optional<GroupPlace> group_place(const PreparedRights::Right& right) const {
        using Owner = PreparedRights::Owner;
        const NamePlaces places = name_places(right);
        if (!places.group_id) return std::nullopt;
        const std::size_t group = right.owner.kind == Owner::Kind::group ? right.owner.position
                                                                         : _owners.group_of_user(right.owner.position);
        return GroupPlace{group, *places.group_id};
    }

    const json::value** append_changes(PreparedRights::Right& right) {
        const json::value** const values = _changes.data() + _changes.size();
        _changes.insert(_changes.end(), right.view.change_values, right.view.change_values + right.view.change_count);
        right.view.change_values = values;
        return values;
    }

    const json::value& group_id(std::size_t group) {
        const json::value*& id = _group_ids[group];
        if (id == nullptr) id = &_values.emplace_back(json::string(_owners.groups().at(group).key()));
        return *id;
    }

    const UsersGroups& _owners;
    const RecordMap& _authpoints;
    std::vector<const json::value*>& _changes;
    std::deque<json::value>& _values;
    Labels _user_labels;
    Labels _group_labels;
    std::vector<const json::value*> _group_ids;
};

}  // namespace

PreparedRights rights_from_rows(const RowTable& rights, Records authpoints, SharedUsersGroups users_groups) {
    using Right = PreparedRights::Right;
    using RowPlaces = PreparedRights::RowPlaces;
    const UsersGroups& owners = *users_groups;
    PreparedRights prepared;
    // The rights by id, each placed as its row is read: a later right with
    // the same id takes the earlier one's place. Their views are written
    // once every row is read, in the order of the rights, so that what a row
    // lacks for its view fails after every row that cannot be read at all.
    std::vector<Right> placed;
    placed.reserve(rights.size());
    auto places = std::make_shared<RowPlaces>();
    places->right_of_row.assign(rights.size(), RowPlaces::none);
    places->row_of_right.reserve(rights.size());
    {
        TextIndex positions(rights.size());
        const auto id_at = [&placed](std::uint32_t position) { return placed[position].view.key; };
        for (std::size_t index = 0; index < rights.size(); ++index) {
            const std::optional<KeptRow> row = read_right(rights, index, owners, prepared._stored->texts);
            if (!row) continue;
            const Right right{RowView{row->id, row->row}, owner_of(*row)};
            const auto next = static_cast<std::uint32_t>(placed.size());
            const std::uint32_t position = positions.find_or_add(row->id, next, id_at);
            if (position == next) {
                placed.push_back(right);
                places->row_of_right.push_back(row->row_index);
            } else {
                placed[position] = right;
                places->right_of_row[places->row_of_right[position]] = RowPlaces::none;
                places->row_of_right[position] = row->row_index;
                places->replaced = true;
            }
            places->right_of_row[row->row_index] = position;
        }
    }

    prepared._change_values.reserve(placed.size() * most_changes);
    RightWriter writer(owners, *authpoints, prepared._change_values, prepared._stored->values,
                       name_most_owners(placed.size(), owners.users()));
    for (std::size_t position = 0; position < placed.size(); ++position) {
        placed[position] = writer.write(placed_row(placed[position], places->row_of_right[position], owners));
    }
    prepared._by_owner =
        std::make_shared<const PreparedRights::ByOwner>(placed, owners.users().size(), owners.groups().size());
    prepared._rights = SharedViews<Right>(std::move(placed));
    prepared._places = std::move(places);
    prepared._authpoints = std::move(authpoints);
    prepared._users_groups = std::move(users_groups);
    return prepared;
}

// The rights of `previous` for users and groups with the same owners: the
// same rows, keys, owners, authorization points and group ids, with the
// names of the owners whose rows changed read again. The names are read in
// the order a preparation from the rows reads them, so that a missing label
// fails alike.
//
// When the users and groups are renamed from those of `previous`, which
// share their views or are shared themselves, only the rights of the
// owners renamed since the shared ones get views of their own; else every
// view is copied and its names put in.
PreparedRights rights_renamed(const PreparedRights& previous, SharedUsersGroups users_groups) {
    using Right = PreparedRights::Right;
    using Views = SharedViews<Right>;
    const UsersGroups& owners = *users_groups;
    PreparedRights prepared;
    // The ids given as numbers, the group ids and the owners' places stand as before.
    prepared._stored = previous._stored;
    prepared._by_owner = previous._by_owner;
    prepared._places = previous._places;
    prepared._authpoints = previous._authpoints;
    prepared._carried_from = &previous;
    Labels user_labels(owners.users(), false);
    Labels group_labels(owners.groups(), false);

    // The views of the rights whose names may read otherwise than the
    // shared ones: those with views of their own before, and the rights of
    // every owner whose row changed since. None when they are unknown, or
    // too many to be worth sharing the rest.
    std::vector<std::uint32_t> renamed;
    const auto find_own = [&]() -> std::optional<Views::Carrying> {
        // Relinked users and groups are named as before: the groups whose
        // members changed count among those renamed. So do users added
        // after the others, whose rights these rows hold none of.
        const UsersGroups* before = previous._users_groups.get();
        if (previous._by_owner == nullptr || (owners.renamed_from() != before && owners.relinked_from() != before &&
                                              owners.extended_from() != before)) {
            return std::nullopt;
        }
        const PreparedRights::ByOwner& by_owner = *previous._by_owner;
        const std::size_t most = Views::most_own(previous.size());
        const auto add = [&](std::span<const std::uint32_t> positions) {
            renamed.insert(renamed.end(), positions.begin(), positions.end());
            return renamed.size() <= most;
        };
        const RecordList& users = owners.users();
        const RecordList& groups = owners.groups();
        for (const std::uint32_t user : owners.changed_users()) {
            if (!add(by_owner.of_user(user))) return std::nullopt;
        }
        for (const std::uint32_t group : owners.changed_groups()) {
            if (!add(by_owner.of_group(group))) return std::nullopt;
            // The user under the group's id, whose rights name the group (a
            // user's personal group changes with the user's row).
            const std::size_t user = users.find(groups.key(group));
            if (user != RecordList::npos && owners.group_of_user(user) == group && !owners.user_changed(user) &&
                !add(by_owner.of_user(user))) {
                return std::nullopt;
            }
        }
        std::sort(renamed.begin(), renamed.end());
        renamed.erase(std::unique(renamed.begin(), renamed.end()), renamed.end());
        return Views::carrying(previous._rights, previous, renamed);
    };

    if (std::optional<Views::Carrying> carrying = find_own()) {
        // The others read as the shared ones, names and all.
        prepared._renamed_rights = renamed;
        prepared._change_values.reserve(carrying->own.size() * most_changes);
        prepared._rights = Views::sharing(previous._rights, std::move(*carrying), [&](Right& right, std::uint32_t) {
            prepared.own_changes(right);
            relabel(right, prepared.changes_of(right), owners, user_labels, group_labels);
        });
    } else {
        // Everything but the names stands as in the shared views, in the same
        // places: the views and their changes are copied whole and the names
        // put in. Shared views may stand on rows of an earlier generation,
        // read alike: then every view is put on the rows of these.
        std::vector<Right> rights = previous._rights.flat();
        prepared._change_values.reserve(rights.size() * most_changes);
        const bool most = name_most_owners(rights.size(), owners.users());
        Labels every_user(owners.users(), most);
        Labels every_group(owners.groups(), most);
        for (std::size_t position = 0; position < rights.size(); ++position) {
            Right& right = rights[position];
            prepared.own_changes(right);
            relabel(right, prepared.changes_of(right), owners, every_user, every_group);
            if (previous._rights.sharing()) {
                prepared.see_through(right, (*previous._rows)[previous._places->row_of_right[position]]);
            }
        }
        // Users and groups added after those before: the rights by owner count them too.
        if (owners.users().size() != previous._users_groups->users().size() ||
            owners.groups().size() != previous._users_groups->groups().size()) {
            prepared._by_owner =
                std::make_shared<const PreparedRights::ByOwner>(rights, owners.users().size(), owners.groups().size());
        }
        prepared._rights = Views(std::move(rights));
    }
    prepared._users_groups = std::move(users_groups);
    return prepared;
}

namespace {

// The fields of a right that its place among the rights and its owners depend on.
constexpr std::string_view placing_fields[] = {"id", "userId", "authorizationPointId", "timeProfileId"};

bool placed_alike(const Row& before, const Row& row) {
    for (const std::string_view field : placing_fields) {
        if (!json_same_member(before, row, field)) return false;
    }
    return true;
}

// Whether each row reads as the one at its place before for the preparation.
bool rights_alike(const RowTable& before, const RowTable& rows) {
    if (before.size() != rows.size()) return false;
    if (const ChangeSet* changes = rows.changes_since(before)) {
        // Rows read against the held ones, which are all records: in place,
        // only the rows changed in those fields can read otherwise.
        if (!changes->in_place()) return false;
        for (const ChangeSet::Changed& row : changes->changed()) {
            if (changes->touches(row, placing_fields) && !placed_alike(before[row.position], rows[row.position])) {
                return false;
            }
        }
        return true;
    }
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (!placed_alike(before[index], rows[index])) return false;
    }
    return true;
}

}  // namespace

// The rights of `previous` seen through rows that read alike for the
// preparation: each a view of the new row at its old row's place. Only the
// rights whose rows changed (and those with views of their own before) get
// views of their own when `previous` share their views or are shared and
// the new rows share the storage of those they did not change; else every
// view is copied. Null rights (none carried from) when the rows of the
// rights are not known.
PreparedRights rights_in_place(const PreparedRights& previous, const RowTable& rights) {
    using Right = PreparedRights::Right;
    using RowPlaces = PreparedRights::RowPlaces;
    using Views = SharedViews<Right>;
    if (previous._places == nullptr) return {};
    const RowPlaces& places = *previous._places;
    const RowTable& before = *previous._rows;
    PreparedRights prepared;
    // The rights whose rows changed: the rows read against the held ones know which.
    std::vector<std::uint32_t>& changed = prepared._changed_rights;
    if (const ChangeSet* changes = rights.changes_since(before)) {
        for (const ChangeSet::Changed& row : changes->changed()) {
            const std::uint32_t right = places.right_of_row[row.position];
            if (right != RowPlaces::none) changed.push_back(right);
        }
    } else {
        for (std::size_t row = 0; row < rights.size(); ++row) {
            const std::uint32_t right = places.right_of_row[row];
            if (right != RowPlaces::none && !json_same(before[row], rights[row])) changed.push_back(right);
        }
    }
    std::sort(changed.begin(), changed.end());
    prepared._stored = previous._stored;
    prepared._by_owner = previous._by_owner;
    prepared._places = previous._places;
    prepared._authpoints = previous._authpoints;
    prepared._users_groups = previous._users_groups;
    prepared._carried_from = &previous;

    // The shared views stand on rows read alike with these. They keep those
    // rows alive, which costs nothing when these share their storage.
    std::optional<Views::Carrying> carrying;
    if (rights.borrows_unchanged_from(before)) carrying = Views::carrying(previous._rights, previous, changed);
    if (carrying) {
        // Views of their own are put on these rows.
        prepared._change_values.reserve(carrying->own.size() * most_changes);
        prepared._rights =
            Views::sharing(previous._rights, std::move(*carrying), [&](Right& right, std::uint32_t position) {
                prepared.own_changes(right);
                prepared.see_through(right, rights[places.row_of_right[position]]);
            });
        return prepared;
    }

    // Rights that share views copy the shared ones, with every name put in
    // anew: none then points into the users and groups of the shared views.
    std::vector<Right> copied = previous._rights.flat();
    prepared._change_values.reserve(copied.size() * most_changes);
    std::optional<Labels> user_labels;
    std::optional<Labels> group_labels;
    if (previous._rights.sharing()) {
        const bool most = name_most_owners(copied.size(), previous._users_groups->users());
        user_labels.emplace(previous._users_groups->users(), most);
        group_labels.emplace(previous._users_groups->groups(), most);
    }
    for (std::size_t position = 0; position < copied.size(); ++position) {
        Right& right = copied[position];
        prepared.own_changes(right);
        if (user_labels) {
            relabel(right, prepared.changes_of(right), *previous._users_groups, *user_labels, *group_labels);
        }
        prepared.see_through(right, rights[places.row_of_right[position]]);
    }
    prepared._rights = Views(std::move(copied));
    return prepared;
}

namespace {

// The first eight bytes of an id, for telling most ids apart without reading them whole.
std::uint64_t id_prefix(std::string_view id) {
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, id.data(), std::min(id.size(), sizeof prefix));
    return prefix;
}

// Whether any of the rights at `positions` has the id of another right.
bool ids_met_twice(std::span<const PreparedRights::Right> rights, std::span<const std::uint32_t> positions) {
    std::vector<std::string_view> ids;
    std::vector<std::uint64_t> prefixes;
    for (const std::uint32_t position : positions) {
        ids.push_back(rights[position].view.key);
        prefixes.push_back(id_prefix(ids.back()));
    }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return true;
    std::sort(prefixes.begin(), prefixes.end());
    // Each of the ids is met once as its own right's.
    std::size_t met = 0;
    for (const PreparedRights::Right& right : rights) {
        if (!std::binary_search(prefixes.begin(), prefixes.end(), id_prefix(right.view.key))) continue;
        if (std::binary_search(ids.begin(), ids.end(), right.view.key) && ++met > ids.size()) return true;
    }
    return false;
}

}  // namespace

namespace {

// Where the users and groups of `before` stand among `owners`; none when a
// user added stands under the id of a group of `before`, and takes the
// rights of that group.
std::optional<UsersGroups::Places> owners_moved(const UsersGroups& before, const UsersGroups& owners) {
    UsersGroups::Places moved = owners.places_of(before);
    std::vector<bool> known(owners.users().size(), false);
    for (const std::uint32_t user : moved.users) {
        if (user != UsersGroups::Places::gone) known[user] = true;
    }
    for (std::size_t user = 0; user < known.size(); ++user) {
        if (!known[user] && before.groups().find(owners.users().key(user)) != RecordList::npos) return std::nullopt;
    }
    return moved;
}

}  // namespace

// The rights of `rights`, rows added, removed or changed since the rows of
// `previous` (read against them, every row found again in its order), for
// users and groups that keep every owner of `previous` at its place or at
// the place `moved` tells (gone ones among them), in which no user stands
// under the id of a group before: each row found again unchanged keeps its
// right, with its owner where it stands now and written anew for the names.
// Only the other rows are read, the rows of owners gone, and the rows left
// out before when the owners changed. None when that cannot tell the rights
// a preparation from the rows gives: the places of the rows are not known,
// an id stands twice, ids were given as numbers, or most rows were read.
std::optional<PreparedRights> rights_read_again(const PreparedRights& previous, const RowTable& rights,
                                                SharedUsersGroups users_groups, const UsersGroups::Places* moved) {
    using Right = PreparedRights::Right;
    using RowPlaces = PreparedRights::RowPlaces;
    if (previous._places == nullptr || previous._places->replaced) return std::nullopt;
    const RowTable& before = *previous._rows;
    const std::optional<std::vector<std::uint32_t>> rows_before = rights.rows_before(before);
    if (!rows_before) return std::nullopt;
    const std::vector<bool> changed = rights.changes_since(before)->changed_rows(rights.size());
    const UsersGroups& owners = *users_groups;
    const UsersGroups& owners_before = *previous._users_groups;
    // Rows left out for naming no owner may name one added since.
    const bool owners_changed = moved != nullptr || owners.users().size() != owners_before.users().size() ||
                                owners.groups().size() != owners_before.groups().size();
    // Where the owner of a right before stands now.
    const auto owner_now = [moved](PreparedRights::Owner owner) {
        if (moved == nullptr) return owner;
        const std::vector<std::uint32_t>& places =
            owner.kind == PreparedRights::Owner::Kind::user ? moved->users : moved->groups;
        owner.position = places[owner.position];
        return owner;
    };
    // The views before stand on the rows before and on the very users and
    // groups, unless they share views of rights prepared earlier.
    const bool views_on_rows = !previous._rights.sharing();
    PreparedRights prepared;
    // For the same users and groups the views are copied as they are, and
    // point at the stored texts and values before, which these share: a
    // group id is added to them only for a group that had no right. For
    // others the names and group ids are put in anew, and no view may keep
    // the digits of an id given as a number that the texts before hold.
    const bool copies = views_on_rows && moved == nullptr && users_groups == previous._users_groups &&
                        previous._stored->values.size() < 2 * owners.groups().size() + 64;
    if (copies) {
        prepared._stored = previous._stored;
    } else if (!previous._stored->texts.empty()) {
        return std::nullopt;
    }
    const RowPlaces& places_before = *previous._places;
    const std::size_t most_read = rights.size() / 4 + 1;

    std::vector<Right> kept;
    kept.reserve(rights.size());
    prepared._right_before.reserve(rights.size());
    prepared._change_values.reserve(rights.size() * most_changes);
    // Rights copied keep their names; rights written anew look up every owner's.
    RightWriter writer(owners, *previous._authpoints, prepared._change_values, prepared._stored->values,
                       !copies && name_most_owners(rights.size(), owners.users()));
    // Rights rewritten for owners moved read what they show by owner.
    std::optional<RightWriter::MovedOwners> moved_owners;
    if (!copies && moved != nullptr && name_most_owners(rights.size(), owners.users())) {
        moved_owners = writer.moved_owners(previous._rights, owners_before, *moved);
    }
    auto places = std::make_shared<RowPlaces>();
    places->right_of_row.assign(rights.size(), RowPlaces::none);
    places->row_of_right.reserve(rights.size());
    std::vector<std::uint32_t> read;
    for (std::size_t index = 0; index < rights.size(); ++index) {
        const std::uint32_t last_row = (*rows_before)[index];
        const bool found_again = last_row != RowTable::no_row && !changed[index];
        std::uint32_t right_before = found_again ? places_before.right_of_row[last_row] : RowPlaces::none;
        PreparedRights::Owner owner{};
        const RightWriter::MovedOwner* moved_owner = nullptr;
        if (right_before != RowPlaces::none) {
            owner = previous._rights[right_before].owner;
            if (moved_owners) {
                moved_owner = &(owner.kind == PreparedRights::Owner::Kind::user ? moved_owners->users
                                                                                  : moved_owners->groups)[owner.position];
                owner.position = moved_owner->now;
            } else {
                owner = owner_now(owner);
            }
            // The row of an owner gone is read again: it may name another by that id.
            if (owner.position == UsersGroups::Places::gone) right_before = RowPlaces::none;
        }
        if (right_before != RowPlaces::none) {
            Right right_then = previous._rights[right_before];
            std::optional<Right> named;
            if (moved_owner != nullptr) named = writer.rewrite(right_then, *moved_owner);
            right_then.owner = owner;
            Right right = named ? *named : copies ? writer.copy(right_then) : writer.rewrite(right_then);
            // A row taken over with its storage reads the same values where
            // they were, also when the view stood on the row of an earlier
            // generation sharing that storage.
            if (rights[index].shares_values_with(*right.view.row)) {
                right.view.row = &rights[index];
            } else {
                prepared.see_through(right, rights[index]);
            }
            kept.push_back(right);
            prepared._right_before.push_back(right_before);
        } else if (!found_again || owners_changed) {
            const std::optional<KeptRow> row = read_right(rights, index, owners, prepared._stored->texts);
            if (!row) continue;
            if (read.size() == most_read) return std::nullopt;
            read.push_back(static_cast<std::uint32_t>(kept.size()));
            kept.push_back(writer.write(*row));
            prepared._right_before.push_back(PreparedRights::no_right);
        } else {
            // Left out before, and nothing it names has changed.
            continue;
        }
        places->right_of_row[index] = static_cast<std::uint32_t>(places->row_of_right.size());
        places->row_of_right.push_back(static_cast<std::uint32_t>(index));
    }
    // A later row of an id takes the place of the earlier one, which only a
    // preparation from the rows finds.
    if (ids_met_twice(kept, read)) return std::nullopt;

    prepared._by_owner =
        std::make_shared<const PreparedRights::ByOwner>(kept, owners.users().size(), owners.groups().size());
    prepared._rights = SharedViews<Right>(std::move(kept));
    prepared._places = std::move(places);
    prepared._authpoints = previous._authpoints;
    prepared._users_groups = std::move(users_groups);
    prepared._read_again_from = &previous;
    return prepared;
}

PreparedRights prepare_rights(const RowTable& rights, Records authpoints, SharedUsersGroups users_groups,
                              const PreparedRights* previous) {
    log::debug("prepare_rights");
    if (previous != nullptr && previous->_rows != nullptr && previous->_authpoints == authpoints) {
        // Every owner before at its place, with its group; users and groups
        // may be added after them.
        const auto owners_in_place = [&] {
            const UsersGroups& before = *previous->_users_groups;
            if (before.same_owners(*users_groups)) return true;
            if (!users_groups->keeps_owners_of(before)) return false;
            // A user added under the id of a group takes that group's rights.
            const RecordList& users = users_groups->users();
            for (std::size_t user = before.users().size(); user < users.size(); ++user) {
                if (before.groups().find(users.key(user)) != RecordList::npos) return false;
            }
            return true;
        };
        // The same, and the users and groups added own none of the rights of
        // these rows, the rows prepared before: no row left out names one.
        const auto owners_kept = [&] {
            const UsersGroups& before = *previous->_users_groups;
            if (before.same_owners(*users_groups)) return true;
            if (!owners_in_place() || previous->_places == nullptr) return false;
            const std::vector<std::uint32_t>& right_of_row = previous->_places->right_of_row;
            for (std::size_t row = 0; row < rights.size(); ++row) {
                if (right_of_row[row] != PreparedRights::RowPlaces::none || !rights[row].is_record()) continue;
                const json::value* user_id = rights[row].if_contains("userId");
                if (user_id == nullptr) continue;
                const IdText owner(*user_id);
                if (!owner.is_identifier()) continue;
                const std::size_t user = users_groups->users().find(owner.text());
                const std::size_t group = users_groups->groups().find(owner.text());
                if ((user != RecordList::npos && user >= before.users().size()) ||
                    (group != RecordList::npos && group >= before.groups().size())) {
                    return false;
                }
            }
            return true;
        };
        if (previous->_rows.get() == &rights && previous->_users_groups != nullptr && owners_kept()) {
            return rights_renamed(*previous, std::move(users_groups));
        }
        if (previous->_users_groups == users_groups && rights_alike(*previous->_rows, rights)) {
            PreparedRights prepared = rights_in_place(*previous, rights);
            if (prepared._carried_from != nullptr) return prepared;
        }
        if (previous->_users_groups != nullptr) {
            std::optional<UsersGroups::Places> moved;
            const bool in_place = owners_in_place();
            if (!in_place) moved = owners_moved(*previous->_users_groups, *users_groups);
            // A row that breaks a rule fails as the preparation from the rows names it.
            try {
                if (in_place || moved) {
                    if (std::optional<PreparedRights> prepared = rights_read_again(
                            *previous, rights, users_groups, moved ? &*moved : nullptr)) {
                        return std::move(*prepared);
                    }
                }
            } catch (const DataError&) {
            }
        }
    }
    return rights_from_rows(rights, std::move(authpoints), std::move(users_groups));
}

}  // namespace quarnsync
