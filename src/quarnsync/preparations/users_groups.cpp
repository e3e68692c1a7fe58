#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/json_values.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/service/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

const std::string_view users_model = wire_name(Models::users_groups);
const std::string_view relations_model = wire_name(Models::user_group_relations);

bool is_number(const json::value& value, std::int64_t number) {
    switch (value.kind()) {
    case json::kind::int64: return value.get_int64() == number;
    case json::kind::uint64: return number >= 0 && value.get_uint64() == static_cast<std::uint64_t>(number);
    case json::kind::double_: return value.get_double() == static_cast<double>(number);
    case json::kind::string: {
        const auto written = written_number_text(value);
        if (!written) return false;
        const WrittenValue read = written_value(*written);
        return read.in_range && read.value == static_cast<double>(number);
    }
    default: return false;
    }
}

// Identifiers numbered densely: the keys of a record map first, by position,
// then any other identifier met in a member list. After ranking, each number
// has its place in plain character order, so sorted lists are sorted numbers.
class IdDictionary {
public:
    explicit IdDictionary(const RecordList& records) : _records(records) {}

    std::uint32_t record_count() const { return static_cast<std::uint32_t>(_records.size()); }

    std::uint32_t intern(std::string_view id) {
        if (const std::size_t found = _records.find(id); found != RecordList::npos) {
            return static_cast<std::uint32_t>(found);
        }
        if (const auto found = _extra_index.find(id); found != _extra_index.end()) {
            return found->second;
        }
        // The dictionary owns the text: the member list it came from is replaced later.
        const auto next = static_cast<std::uint32_t>(_records.size() + _extras.size());
        _extras.emplace_back(id);
        _extra_index.emplace(_extras.back(), next);
        return next;
    }

    void rank() {
        const std::size_t count = _records.size() + _extras.size();
        // Most ids differ in their first eight characters: sorting by those,
        // read as one big-endian number, rarely needs the texts themselves.
        struct Item {
            std::uint64_t prefix;
            std::string_view text;
            std::uint32_t number;
        };
        std::vector<Item> items(count);
        for (std::uint32_t number = 0; number < count; ++number) {
            const std::string_view id = text(number);
            std::uint64_t prefix = 0;
            for (std::size_t index = 0; index < 8; ++index) {
                const auto byte = index < id.size() ? static_cast<unsigned char>(id[index]) : 0u;
                prefix = (prefix << 8) | byte;
            }
            items[number] = Item{prefix, id, number};
        }
        std::sort(items.begin(), items.end(), [](const Item& left, const Item& right) {
            return left.prefix != right.prefix ? left.prefix < right.prefix : left.text < right.text;
        });
        _rank.resize(count);
        _sorted.resize(count);
        for (std::uint32_t place = 0; place < count; ++place) {
            _rank[items[place].number] = place;
            _sorted[place] = items[place].text;
        }
    }

    std::uint32_t rank_of(std::uint32_t number) const { return _rank[number]; }
    std::string_view text_at_rank(std::uint32_t rank) const { return _sorted[rank]; }

private:
    std::string_view text(std::uint32_t number) const {
        return number < _records.size() ? _records.at(number).key()
                                        : std::string_view(_extras[number - _records.size()]);
    }

    const RecordList& _records;
    std::deque<std::string> _extras;
    std::unordered_map<std::string_view, std::uint32_t> _extra_index;
    std::vector<std::uint32_t> _rank;
    std::vector<std::string_view> _sorted;
};

struct Members {
    std::vector<std::uint32_t> groups;  // group dictionary numbers
    std::vector<std::uint32_t> users;   // user dictionary numbers
};

// Reads a group's starting member list ("groupIds" or "userIds"); absent is empty.
void read_member_list(const Row& group, std::string_view field, IdDictionary& dictionary,
                      std::vector<std::uint32_t>& out) {
    const auto* list = group.if_contains(field);
    if (list == nullptr) {
        return;
    }
    const auto* items = list->if_array();
    if (items == nullptr) {
        throw DataError(users_model, row_id_of(group), field,
                        fmt::format("field '{}' is not a list: {}", field, json_text(*list)));
    }
    for (const auto& item : *items) {
        const IdText id(item);
        if (!id.is_identifier()) {
            throw DataError(users_model, row_id_of(group), field,
                            fmt::format("field '{}' holds a value that is not an identifier: {}", field,
                                        json_text(item)));
        }
        out.push_back(dictionary.intern(id.text()));
    }
}

void append_sorted_unique(std::vector<std::uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

json::value id_list(const std::vector<std::uint32_t>& ranks, const IdDictionary& dictionary,
                    const json::storage_ptr& storage) {
    json::array list(storage);
    list.reserve(ranks.size());
    for (const std::uint32_t rank : ranks) {
        list.emplace_back(dictionary.text_at_rank(rank));
    }
    return list;
}

struct Closure {
    std::vector<std::uint32_t> group_ranks;
    std::vector<std::uint32_t> user_ranks;
};

// Transitive member groups and users of every group, depth first without
// recursion so that long chains cannot exhaust the stack.
std::vector<Closure> resolve_memberships(const RecordList& groups, const std::vector<Members>& members,
                                         const IdDictionary& group_ids, const IdDictionary& user_ids) {
    enum class Mark : std::uint8_t { unvisited, in_progress, resolved };
    const std::uint32_t group_count = group_ids.record_count();
    std::vector<Mark> marks(group_count, Mark::unvisited);
    std::vector<Closure> closures(group_count);
    struct Frame {
        std::uint32_t group;
        std::size_t next_member;
    };
    std::vector<Frame> path;

    for (std::uint32_t root = 0; root < group_count; ++root) {
        if (marks[root] != Mark::unvisited) {
            continue;
        }
        marks[root] = Mark::in_progress;
        path.push_back({root, 0});
        while (!path.empty()) {
            Frame& frame = path.back();
            const Members& own = members[frame.group];
            if (frame.next_member < own.groups.size()) {
                const std::uint32_t member = own.groups[frame.next_member++];
                if (member >= group_count) {
                    continue;  // listed but not a group: a member without members
                }
                if (marks[member] == Mark::in_progress) {
                    std::string cycle;
                    auto start = std::find_if(path.begin(), path.end(),
                                              [member](const Frame& f) { return f.group == member; });
                    for (auto step = start; step != path.end(); ++step) {
                        cycle += fmt::format("'{}' > ", groups.at(step->group).key());
                    }
                    cycle += fmt::format("'{}'", groups.at(member).key());
                    throw DataError(users_model, groups.at(member).key(), "groupIds",
                                    fmt::format("group is a member of itself: {}", cycle));
                }
                if (marks[member] == Mark::unvisited) {
                    marks[member] = Mark::in_progress;
                    path.push_back({member, 0});
                }
                continue;
            }
            const std::uint32_t group = frame.group;
            Closure& closure = closures[group];
            for (const std::uint32_t member : own.groups) {
                closure.group_ranks.push_back(group_ids.rank_of(member));
                if (member < group_count) {
                    const Closure& nested = closures[member];
                    closure.group_ranks.insert(closure.group_ranks.end(), nested.group_ranks.begin(),
                                               nested.group_ranks.end());
                    closure.user_ranks.insert(closure.user_ranks.end(), nested.user_ranks.begin(),
                                              nested.user_ranks.end());
                }
            }
            for (const std::uint32_t user : own.users) {
                closure.user_ranks.push_back(user_ids.rank_of(user));
            }
            append_sorted_unique(closure.group_ranks);
            append_sorted_unique(closure.user_ranks);
            marks[group] = Mark::resolved;
            path.pop_back();
        }
    }
    return closures;
}

// The changes of a group's view: its member lists.
constexpr std::string_view member_list_keys[] = {"groupIds", "userIds"};

}  // namespace

std::size_t UsersGroups::group_of_user(std::size_t user) const { return _user_groups[user]; }

std::span<const std::uint32_t> UsersGroups::member_users(std::size_t group) const {
    MemberUsers& cache = *_member_users;
    if (cache.known.size() != _groups.size()) {
        cache.known.assign(_groups.size(), false);
        cache.users.assign(_groups.size(), {});
    }
    if (cache.known[group]) return cache.users[group];
    const RecordEntry entry = _groups.at(group);
    std::vector<std::uint32_t> users;
    if (const json::value* members = entry.field("userIds")) {
        for (const json::value& member : members->as_array()) {
            const IdText member_id(member);
            const std::size_t user = member_id.is_identifier() ? _users.find(member_id.text()) : RecordList::npos;
            if (user == RecordList::npos) {
                throw DataError(users_model, entry.key(), "userIds",
                                fmt::format("field 'userIds' names no user: {}",
                                            member_id.is_identifier() ? fmt::format("'{}'", member_id.text())
                                                                      : json_text(member)));
            }
            users.push_back(static_cast<std::uint32_t>(user));
        }
    }
    cache.users[group] = std::move(users);
    cache.known[group] = true;
    return cache.users[group];
}

bool UsersGroups::user_changed(std::size_t position) const {
    return _renamed_from == nullptr || std::binary_search(_changed_users.begin(), _changed_users.end(), position);
}

bool UsersGroups::same_owners(const UsersGroups& other) const {
    // A rename keeps every key, place and personal group.
    if (_renamed_from == &other || other._renamed_from == this) return true;
    return _users.size() == other._users.size() && _groups.size() == other._groups.size() && keeps_owners_of(other);
}

bool UsersGroups::keeps_owners_of(const UsersGroups& before) const {
    if (_renamed_from == &before) return true;
    if (_users.size() < before._users.size() || _groups.size() < before._groups.size()) return false;
    for (std::size_t position = 0; position < before._users.size(); ++position) {
        if (_users.key(position) != before._users.key(position)) return false;
        if (group_of_user(position) != before.group_of_user(position)) return false;
    }
    for (std::size_t position = 0; position < before._groups.size(); ++position) {
        if (_groups.key(position) != before._groups.key(position)) return false;
    }
    return true;
}

UsersGroups::Places UsersGroups::places_of(const UsersGroups& before) const {
    const auto find_again = [](const RecordList& list, const RecordList& list_before) {
        std::vector<std::uint32_t> now_of(list_before.size(), Places::gone);
        for (std::size_t position = 0; position < list_before.size(); ++position) {
            const std::size_t found = list.find(list_before.key(position));
            if (found != RecordList::npos) now_of[position] = static_cast<std::uint32_t>(found);
        }
        return now_of;
    };
    return {find_again(_users, before._users), find_again(_groups, before._groups)};
}

json::object UsersGroups::to_json() const {
    json::object users_groups;
    users_groups.emplace("users", _users.to_json());
    users_groups.emplace("groups", _groups.to_json());
    return users_groups;
}

UsersGroups users_groups_from_rows(const RowTable& usersgroups, const RowTable& usergrouprels) {
    UsersGroups prepared;
    // Every row and every personal group gets its view here; the lists point at them.
    std::vector<RowView>& views = prepared._views.own_views();
    views.reserve(usersgroups.size() * 2);
    RecordList& users = prepared._users;
    RecordList& groups = prepared._groups;
    auto places = std::make_shared<UsersGroups::ViewPlaces>();
    places->view_of_row.assign(usersgroups.size(), UsersGroups::ViewPlaces::none);
    places->personal_view_of_row.assign(usersgroups.size(), UsersGroups::ViewPlaces::none);
    places->row_of_view.reserve(usersgroups.size() * 2);
    users = RecordList(usersgroups.size());
    groups = RecordList(usersgroups.size());
    for (std::size_t index = 0; index < usersgroups.size(); ++index) {
        const Row& row = row_at(usersgroups, index, users_model);
        const json::value* record_class = row.if_contains("class");
        RecordList* target = nullptr;
        if (record_class != nullptr && is_number(*record_class, 2)) {
            target = &groups;
        } else if (record_class != nullptr && is_number(*record_class, 1)) {
            target = &users;
        } else {
            continue;
        }
        const json::value& id_value = required_field(row, "id", users_model);
        const IdText id(id_value);
        if (!id.is_identifier()) {
            required_id(row, "id", users_model);
        }
        const std::string_view key = id_value.is_string() ? id.text() : prepared._lists->texts.emplace_back(id.text());
        places->view_of_row[index] = static_cast<std::uint32_t>(views.size());
        places->row_of_view.push_back(static_cast<std::uint32_t>(index));
        target->put(&views.emplace_back(RowView{key, &row}));
    }

    // Every user stands also as a group of its own, unless a real group has its id.
    const std::size_t real_groups = groups.size();
    prepared._user_groups.reserve(users.size());
    for (std::size_t position = 0; position < users.size(); ++position) {
        const RowView& user = *users.at(position).view();
        std::size_t group = groups.find(user.key);
        if (group == RecordList::npos) {
            const std::uint32_t row = places->row_of_view[static_cast<std::size_t>(&user - views.data())];
            places->personal_view_of_row[row] = static_cast<std::uint32_t>(views.size());
            places->row_of_view.push_back(row);
            group = groups.put(&views.emplace_back(RowView{user.key, user.row}));
        }
        prepared._user_groups.push_back(static_cast<std::uint32_t>(group));
    }

    IdDictionary group_ids(groups);
    IdDictionary user_ids(users);
    std::vector<Members> members(groups.size());
    for (std::size_t index = 0; index < real_groups; ++index) {
        const Row& group = *groups.at(index).view()->row;
        read_member_list(group, "groupIds", group_ids, members[index].groups);
        read_member_list(group, "userIds", user_ids, members[index].users);
    }
    // A personal group starts with its user as its only member.
    for (std::size_t index = real_groups; index < groups.size(); ++index) {
        members[index].users.push_back(user_ids.intern(groups.at(index).key()));
    }

    for (std::size_t index = 0; index < usergrouprels.size(); ++index) {
        const Row& relation = row_at(usergrouprels, index, relations_model);
        const IdText child(required_field(relation, "childId", relations_model));
        if (!child.is_identifier()) {
            continue;
        }
        const std::size_t user = users.find(child.text());
        const std::size_t member_group = user == RecordList::npos ? groups.find(child.text()) : RecordList::npos;
        if (user == RecordList::npos && member_group == RecordList::npos) {
            continue;
        }
        const json::value& parent_value = required_field(relation, "parentId", relations_model);
        const IdText parent(parent_value);
        const std::size_t parent_group = parent.is_identifier() ? groups.find(parent.text()) : RecordList::npos;
        if (parent_group == RecordList::npos) {
            throw DataError(relations_model, row_id_of(relation), "parentId",
                            fmt::format("field 'parentId' names {}, which is not a group",
                                        json_text(parent_value)));
        }
        Members& parent_members = members[parent_group];
        if (user != RecordList::npos) {
            parent_members.users.push_back(static_cast<std::uint32_t>(user));
        } else {
            parent_members.groups.push_back(static_cast<std::uint32_t>(member_group));
        }
    }

    group_ids.rank();
    user_ids.rank();
    const std::vector<Closure> closures = resolve_memberships(groups, members, group_ids, user_ids);
    const json::storage_ptr storage = new_map_storage();
    UsersGroups::Lists& lists = *prepared._lists;
    lists.lists.reserve(groups.size() * 2);
    lists.pointers.reserve(groups.size() * 2);
    for (std::size_t index = 0; index < groups.size(); ++index) {
        RowView& group = views[static_cast<std::size_t>(groups.at(index).view() - views.data())];
        const json::value** values = lists.pointers.data() + lists.pointers.size();
        lists.pointers.push_back(&lists.lists.emplace_back(id_list(closures[index].group_ranks, group_ids, storage)));
        lists.pointers.push_back(&lists.lists.emplace_back(id_list(closures[index].user_ranks, user_ids, storage)));
        group.change_keys = member_list_keys;
        group.change_values = values;
        group.change_count = 2;
    }
    places->place_of_view.assign(views.size(), UsersGroups::ViewPlaces::none);
    const auto view_at = [&](RecordEntry record) { return static_cast<std::size_t>(record.view() - views.data()); };
    for (std::size_t position = 0; position < users.size(); ++position) {
        places->place_of_view[view_at(users.at(position))] = static_cast<std::uint32_t>(position);
    }
    for (std::size_t position = 0; position < groups.size(); ++position) {
        places->place_of_view[view_at(groups.at(position))] =
            static_cast<std::uint32_t>(position) | UsersGroups::ViewPlaces::among_groups;
    }
    prepared._places = std::move(places);
    return prepared;
}

namespace {

// The fields same_for_preparation reads.
constexpr std::string_view structure_fields[] = {"id", "class", "groupIds", "userIds"};

// Whether `row` reads as `before` for the preparation: the same "id" and
// "class", and for a group the same member lists, all written alike.
bool same_for_preparation(const Row& before, const Row& row) {
    const auto same_field = [&](std::string_view name) { return json_same_member(before, row, name); };
    if (!same_field("id") || !same_field("class")) return false;
    const json::value* record_class = row.if_contains("class");
    if (record_class != nullptr && is_number(*record_class, 2)) {
        return same_field("groupIds") && same_field("userIds");
    }
    return true;
}

}  // namespace

// The users and groups of `previous` seen through rows that read alike for
// the preparation: the same structure, member lists and texts, with every
// view at the same place on the new row at the same place. Only the records
// of rows changed since (and those with views of their own before) get
// views of their own when `previous` share their views or are shared and the
// new rows share the storage of those they did not change; else every view
// is copied.
UsersGroups users_groups_renamed(const UsersGroups& previous, const RowTable& usersgroups) {
    using ViewPlaces = UsersGroups::ViewPlaces;
    const ViewPlaces& places = *previous._places;
    const RowTable& before = *previous._rows;
    // The views of rows written otherwise than before: the rows read against
    // the held ones know which.
    std::vector<std::uint32_t> changed;
    const auto add_changed = [&](std::size_t row) {
        if (places.view_of_row[row] != ViewPlaces::none) changed.push_back(places.view_of_row[row]);
        if (places.personal_view_of_row[row] != ViewPlaces::none) {
            changed.push_back(places.personal_view_of_row[row]);
        }
    };
    if (const ChangeSet* changes = usersgroups.changes_since(before)) {
        for (const ChangeSet::Changed& row : changes->changed()) add_changed(row.position);
    } else {
        for (std::size_t row = 0; row < usersgroups.size(); ++row) {
            if (places.view_of_row[row] != ViewPlaces::none && !json_same(before[row], usersgroups[row])) {
                add_changed(row);
            }
        }
    }
    std::sort(changed.begin(), changed.end());

    UsersGroups prepared;
    prepared._lists = previous._lists;
    prepared._member_users = previous._member_users;
    prepared._user_groups = previous._user_groups;
    prepared._places = previous._places;
    prepared._renamed_from = &previous;
    prepared._users = previous._users;
    prepared._groups = previous._groups;
    for (const std::uint32_t view : changed) {
        const std::uint32_t place = places.place_of_view[view];
        if (place == ViewPlaces::none) continue;
        if ((place & ViewPlaces::among_groups) != 0) {
            prepared._changed_groups.push_back(place & ~ViewPlaces::among_groups);
        } else {
            prepared._changed_users.push_back(place);
        }
    }
    std::sort(prepared._changed_users.begin(), prepared._changed_users.end());
    std::sort(prepared._changed_groups.begin(), prepared._changed_groups.end());
    // The list entry of the view at `view` becomes `record`.
    const auto list = [&](std::uint32_t view, const RowView& record) {
        const std::uint32_t place = places.place_of_view[view];
        if (place == ViewPlaces::none) return;
        if ((place & ViewPlaces::among_groups) != 0) {
            prepared._groups.replace(place & ~ViewPlaces::among_groups, &record);
        } else {
            prepared._users.replace(place, &record);
        }
    };
    const auto see_through = [&](RowView& view, std::uint32_t position) {
        const Row& row = usersgroups[places.row_of_view[position]];
        view.row = &row;
        if (const json::value* id = row.if_contains("id"); id->is_string()) view.key = id->get_string();
    };

    using Views = SharedViews<RowView>;
    // The shared views stand on rows read alike with these. They keep those
    // rows alive, which costs nothing when these share their storage.
    std::optional<Views::Carrying> carrying;
    if (usersgroups.borrows_unchanged_from(before)) carrying = Views::carrying(previous._views, previous, changed);
    if (carrying) {
        // Views of their own are put on these rows, and the lists point at them.
        prepared._views =
            Views::sharing(previous._views, std::move(*carrying), [&](RowView& view, std::uint32_t position) {
                see_through(view, position);
                list(position, view);
            });
        return prepared;
    }
    prepared._views = Views(previous._views.flat());
    std::vector<RowView>& views = prepared._views.own_views();
    for (std::uint32_t position = 0; position < views.size(); ++position) {
        see_through(views[position], position);
        list(position, views[position]);
    }
    return prepared;
}

UsersGroups prepare_users_groups(const RowTable& usersgroups, const RowTable& usergrouprels,
                                 const UsersGroups* previous) {
    log::debug("prepare_users_groups");
    if (previous != nullptr && previous->_rows != nullptr && previous->_relations.get() == &usergrouprels &&
        previous->_rows->size() == usersgroups.size()) {
        const RowTable& before = *previous->_rows;
        bool alike = true;
        if (const ChangeSet* changes = usersgroups.changes_since(before)) {
            // Rows read against the held ones: only those changed in what the
            // structure is read from can read otherwise. The held rows are all
            // records, so rows in place have the same "id" at every place.
            alike = changes->in_place();
            for (const ChangeSet::Changed& row : changes->changed()) {
                if (!alike) break;
                if (changes->touches(row, structure_fields)) {
                    alike = same_for_preparation(before[row.position], usersgroups[row.position]);
                }
            }
        } else {
            for (std::size_t index = 0; alike && index < usersgroups.size(); ++index) {
                alike = same_for_preparation(before[index], usersgroups[index]);
            }
        }
        if (alike) return users_groups_renamed(*previous, usersgroups);
    }
    return users_groups_from_rows(usersgroups, usergrouprels);
}

}  // namespace quarnsync
