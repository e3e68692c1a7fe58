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
#include <span>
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
    // Keeps a reference to `records`, which must outlive the dictionary and must not grow: extra
    // ids are numbered from its size on.
    explicit IdDictionary(const RecordList& records) : _records(records) {}

    std::uint32_t record_count() const { return static_cast<std::uint32_t>(_records.size()); }

    // Returns the record's position for a known key, otherwise a number past the last record. With
    // 3 records, the first unknown id gets 3 and the next 4; asking for the first again returns 3.
    std::uint32_t intern(std::string_view id) {
        if (const std::size_t found = _records.find(id); found != RecordList::npos) {
            return static_cast<std::uint32_t>(found);
        }
        if (const auto found = _extra_index.find(id); found != _extra_index.end()) {
            return found->second;
        }
        // The dictionary owns the text: the member list it came from is replaced later.
        const auto next = static_cast<std::uint32_t>(_records.size() + _extras.size());
        // The index keys are views of these strings. A deque leaves its elements in place when it
        // grows at the end, so the views stay valid.
        _extras.emplace_back(id);
        _extra_index.emplace(_extras.back(), next);
        return next;
    }

    // Must run after the last intern(): a number handed out later would have no rank. For the ids
    // "2", "10" and "1", numbered 0, 1 and 2, the sorted order is "1", "10", "2", so the ranks are
    // 2, 1 and 0.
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
            // Short ids are padded with zero bytes, which puts "1" before "10". The cast to
            // unsigned char keeps bytes above 127 from spreading their sign bit over the prefix.
            for (std::size_t index = 0; index < 8; ++index) {
                const auto byte = index < id.size() ? static_cast<unsigned char>(id[index]) : 0u;
                prefix = (prefix << 8) | byte;
            }
            items[number] = Item{prefix, id, number};
        }
        // Equal prefixes fall back to the whole text, which decides between long ids with a common
        // start.
        std::sort(items.begin(), items.end(), [](const Item& left, const Item& right) {
            return left.prefix != right.prefix ? left.prefix < right.prefix : left.text < right.text;
        });
        _rank.resize(count);
        _sorted.resize(count);
        // Fills two opposite mappings: number to place in _rank, and place to text in _sorted.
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

// The direct members of one group before resolution, as numbers that are not yet ranks. Duplicates
// are allowed here and go when the closure is built.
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

// Appends nothing itself: it sorts the vector in place and then drops repeats, which std::unique
// finds only when they are neighbours. {3, 1, 3} becomes {1, 3}.
void append_sorted_unique(std::vector<std::uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Ascending ranks give the texts in character order without comparing strings again. The texts are
// copied into the array, so the result does not depend on the dictionary.
json::value id_list(const std::vector<std::uint32_t>& ranks, const IdDictionary& dictionary,
                    const json::storage_ptr& storage) {
    json::array list(storage);
    list.reserve(ranks.size());
    for (const std::uint32_t rank : ranks) {
        list.emplace_back(dictionary.text_at_rank(rank));
    }
    return list;
}

// Everything one group reaches, as ranks. Once the group is resolved, both vectors are sorted and
// free of repeats.
struct Closure {
    std::vector<std::uint32_t> group_ranks;
    std::vector<std::uint32_t> user_ranks;
};

// Visits the groups 0 to count - 1 depth first, without recursion so that
// long chains cannot exhaust the stack: finish(group) once every member
// group of it (member_groups(group), numbers of count or more skipped: listed
// but no group, a member without members) is finished. A member met again on
// the way down closes a cycle: cycle(path, member) is told the groups from
// that member down, and the visit ends with false.
template <class MemberGroups, class Finish, class Cycle>
bool visit_depth_first(std::uint32_t count, MemberGroups&& member_groups, Finish&& finish, Cycle&& cycle) {
    enum class Mark : std::uint8_t { unvisited, in_progress, finished };
    std::vector<Mark> marks(count, Mark::unvisited);
    struct Frame {
        std::uint32_t group;
        std::size_t next_member;
    };
    std::vector<Frame> path;
    for (std::uint32_t root = 0; root < count; ++root) {
        if (marks[root] != Mark::unvisited) continue;
        marks[root] = Mark::in_progress;
        path.push_back({root, 0});
        while (!path.empty()) {
            Frame& frame = path.back();
            const auto& members = member_groups(frame.group);
            if (frame.next_member < members.size()) {
                const std::uint32_t member = members[frame.next_member++];
                if (member >= count) continue;
                if (marks[member] == Mark::in_progress) {
                    std::vector<std::uint32_t> cycle_path;
                    auto start = std::find_if(path.begin(), path.end(),
                                              [member](const Frame& step) { return step.group == member; });
                    for (; start != path.end(); ++start) cycle_path.push_back(start->group);
                    cycle(cycle_path, member);
                    return false;
                }
                if (marks[member] == Mark::unvisited) {
                    marks[member] = Mark::in_progress;
                    path.push_back({member, 0});
                }
                continue;
            }
            finish(frame.group);
            marks[frame.group] = Mark::finished;
            path.pop_back();
        }
    }
    return true;
}

// Transitive member groups and users of every group.
std::vector<Closure> resolve_memberships(const RecordList& groups, const std::vector<Members>& members,
                                         const IdDictionary& group_ids, const IdDictionary& user_ids) {
    const std::uint32_t group_count = group_ids.record_count();
    std::vector<Closure> closures(group_count);
    const auto member_groups = [&](std::uint32_t group) -> const std::vector<std::uint32_t>& {
        return members[group].groups;
    };
    const auto finish = [&](std::uint32_t group) {
        const Members& own = members[group];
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
    };
    const auto cycle = [&](std::span<const std::uint32_t> path, std::uint32_t member) {
        std::string text;
        for (const std::uint32_t step : path) text += fmt::format("'{}' > ", groups.at(step).key());
        text += fmt::format("'{}'", groups.at(member).key());
        throw DataError(users_model, groups.at(member).key(), "groupIds",
                        fmt::format("group is a member of itself: {}", text));
    };
    visit_depth_first(group_count, member_groups, finish, cycle);
    return closures;
}

// What a relation row does to the memberships: the group it puts a member
// in, and the member (a user, or else a group, by position); none for a row
// whose child is neither. A DataError as the preparation from the rows
// gives it.
struct Membership {
    std::size_t parent;
    std::size_t user;
    std::size_t group;
};
std::optional<Membership> membership_of(const RowTable& relations, std::size_t index, const RecordList& users,
                                        const RecordList& groups) {
    const Row& relation = row_at(relations, index, relations_model);
    const IdText child(required_field(relation, "childId", relations_model));
    if (!child.is_identifier()) return std::nullopt;
    const std::size_t user = users.find(child.text());
    const std::size_t member_group = user == RecordList::npos ? groups.find(child.text()) : RecordList::npos;
    if (user == RecordList::npos && member_group == RecordList::npos) return std::nullopt;
    const json::value& parent_value = required_field(relation, "parentId", relations_model);
    const IdText parent(parent_value);
    const std::size_t parent_group = parent.is_identifier() ? groups.find(parent.text()) : RecordList::npos;
    if (parent_group == RecordList::npos) {
        throw DataError(relations_model, row_id_of(relation), "parentId",
                        fmt::format("field 'parentId' names {}, which is not a group", json_text(parent_value)));
    }
    return Membership{parent_group, user, member_group};
}

// The changes of a group's view: its member lists.
constexpr std::string_view member_list_keys[] = {"groupIds", "userIds"};

}  // namespace

std::size_t UsersGroups::group_of_user(std::size_t user) const { return (*_user_groups)[user]; }

std::span<const std::uint32_t> UsersGroups::member_users(std::size_t group) const {
    MemberUsers& cache = *_member_users;
    // The lists the groups' records hold, made by the preparation.
    const auto members_of = [this](std::size_t position) -> std::span<const json::value> {
        const json::value* members = _groups.at(position).field("userIds");
        if (members == nullptr) return {};
        const json::array& list = members->as_array();
        return {list.data(), list.size()};
    };
    if (cache.starts.size() != _groups.size()) {
        std::size_t room = 0;
        for (std::size_t position = 0; position < _groups.size(); ++position) room += members_of(position).size();
        cache.users.reserve(room);
        cache.starts.assign(_groups.size(), MemberUsers::unknown);
    }
    const std::span<const json::value> members = members_of(group);
    if (cache.starts[group] != MemberUsers::unknown) {
        return std::span<const std::uint32_t>(cache.users).subspan(cache.starts[group], members.size());
    }
    const auto start = static_cast<std::uint32_t>(cache.users.size());
    for (const json::value& member : members) {
        const IdText member_id(member);
        const std::size_t user = member_id.is_identifier() ? _users.find(member_id.text()) : RecordList::npos;
        if (user == RecordList::npos) {
            // The list stays unknown: asked for again, it fails again.
            cache.users.resize(start);
            throw DataError(users_model, _groups.at(group).key(), "userIds",
                            fmt::format("field 'userIds' names no user: {}",
                                        member_id.is_identifier() ? fmt::format("'{}'", member_id.text())
                                                                  : json_text(member)));
        }
        cache.users.push_back(static_cast<std::uint32_t>(user));
    }
    cache.starts[group] = start;
    return std::span<const std::uint32_t>(cache.users).subspan(start, members.size());
}

bool UsersGroups::user_changed(std::size_t position) const {
    return (_renamed_from == nullptr && _relinked_from == nullptr && _extended_from == nullptr) ||
           std::binary_search(_changed_users.begin(), _changed_users.end(), position);
}

bool UsersGroups::same_owners(const UsersGroups& other) const {
    // A rename or a relinking keeps every key, place and personal group.
    // Only the later generation can tell: the one these were made from may
    // be gone, and another generation at its address.
    if (other._renamed_from == this || other._relinked_from == this) return true;
    return _users.size() == other._users.size() && _groups.size() == other._groups.size() && other.keeps_owners_of(*this);
}

bool UsersGroups::keeps_owners_of(const UsersGroups& before) const {
    if (_renamed_from == &before || _relinked_from == &before || _extended_from == &before) return true;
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
        // Records added or removed shift those after them: each is looked
        // for first where the one before it leads, then by its key.
        std::size_t next = 0;
        for (std::size_t position = 0; position < list_before.size(); ++position) {
            const std::string_view key = list_before.key(position);
            const std::size_t found = next < list.size() && list.key(next) == key ? next : list.find(key);
            if (found == RecordList::npos) continue;
            now_of[position] = static_cast<std::uint32_t>(found);
            next = found + 1;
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
    std::vector<std::uint32_t> user_groups;
    user_groups.reserve(users.size());
    for (std::size_t position = 0; position < users.size(); ++position) {
        const RowView& user = *users.at(position).view();
        std::size_t group = groups.find(user.key);
        if (group == RecordList::npos) {
            const std::uint32_t row = places->row_of_view[static_cast<std::size_t>(&user - views.data())];
            places->personal_view_of_row[row] = static_cast<std::uint32_t>(views.size());
            places->row_of_view.push_back(row);
            group = groups.put(&views.emplace_back(RowView{user.key, user.row}));
        }
        user_groups.push_back(static_cast<std::uint32_t>(group));
    }
    prepared._user_groups = std::make_shared<const std::vector<std::uint32_t>>(std::move(user_groups));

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
        const std::optional<Membership> membership = membership_of(usergrouprels, index, users, groups);
        if (!membership) continue;
        Members& parent_members = members[membership->parent];
        if (membership->user != RecordList::npos) {
            parent_members.users.push_back(static_cast<std::uint32_t>(membership->user));
        } else {
            parent_members.groups.push_back(static_cast<std::uint32_t>(membership->group));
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
    // For other rows the member lists are not compared, because the preparation does not read
    // them. The class of the new row is enough here, as both were just found alike.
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
UsersGroups users_groups_renamed(const UsersGroups& previous, const RowTable& usersgroups,
                                 const UsersGroups::Relinked* relinked, UsersGroups::Extended* extended) {
    using ViewPlaces = UsersGroups::ViewPlaces;
    const ViewPlaces& places = extended != nullptr ? *extended->places : *previous._places;
    // With users added or removed, the groups are the ones the extension gives.
    const RecordList& groups_now = extended != nullptr ? extended->groups : previous._groups;
    const RowTable& before = *previous._rows;
    // The groups relinked, by view: their new lists' place among the relinked lists.
    std::vector<std::uint32_t> relinked_of_view;
    if (relinked != nullptr) {
        relinked_of_view.assign(places.place_of_view.size(), ViewPlaces::none);
        std::vector<std::uint32_t> view_of_group(groups_now.size(), ViewPlaces::none);
        for (std::uint32_t view = 0; view < places.place_of_view.size(); ++view) {
            const std::uint32_t place = places.place_of_view[view];
            if (place != ViewPlaces::none && (place & ViewPlaces::among_groups) != 0) {
                view_of_group[place & ~ViewPlaces::among_groups] = view;
            }
        }
        for (std::uint32_t index = 0; index < relinked->groups.size(); ++index) {
            relinked_of_view[view_of_group[relinked->groups[index]]] = index;
        }
    }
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
    for (std::uint32_t view = 0; view < relinked_of_view.size(); ++view) {
        if (relinked_of_view[view] != ViewPlaces::none) changed.push_back(view);
    }
    // The views of the users added and of their groups are new.
    const std::size_t views_before = extended != nullptr ? extended->first_added_view : places.row_of_view.size();
    for (std::size_t view = views_before; view < places.row_of_view.size(); ++view) {
        changed.push_back(static_cast<std::uint32_t>(view));
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

    UsersGroups prepared;
    prepared._lists = previous._lists;
    prepared._relinked_lists = previous._relinked_lists;
    if (relinked != nullptr) {
        // Member lists changed: the member users are worked out anew.
        prepared._relinked_lists.push_back(relinked->lists);
        // With users removed, the others stand elsewhere: no generation before keeps its places here.
        if (extended == nullptr) {
            prepared._relinked_from = &previous;
        } else if (extended->removed_keys.empty()) {
            prepared._extended_from = &previous;
        }
    } else {
        prepared._member_users = previous._member_users;
        prepared._renamed_from = &previous;
    }
    if (extended != nullptr) {
        prepared._user_groups = std::make_shared<const std::vector<std::uint32_t>>(std::move(extended->user_groups));
        prepared._places = std::move(extended->places);
        prepared._users = std::move(extended->users);
        prepared._groups = std::move(extended->groups);
    } else {
        prepared._user_groups = previous._user_groups;
        prepared._places = previous._places;
        prepared._users = previous._users;
        prepared._groups = previous._groups;
    }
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
        if (!relinked_of_view.empty() && relinked_of_view[position] != ViewPlaces::none) {
            // The group of a user added gets its lists here.
            view.change_keys = member_list_keys;
            view.change_values = relinked->lists->pointers.data() + 2 * std::size_t{relinked_of_view[position]};
            view.change_count = 2;
        }
    };

    using Views = SharedViews<RowView>;
    // The shared views stand on rows read alike with these. They keep those
    // rows alive, which costs nothing when these share their storage.
    std::optional<Views::Carrying> carrying;
    if (extended == nullptr && usersgroups.borrows_unchanged_from(before)) {
        carrying = Views::carrying(previous._views, previous, changed);
    }
    if (carrying) {
        // Views of their own are put on these rows, and the lists point at them.
        prepared._views =
            Views::sharing(previous._views, std::move(*carrying), [&](RowView& view, std::uint32_t position) {
                see_through(view, position);
                list(position, view);
            });
        return prepared;
    }
    // Every view copied, those of their own included: after a relinking
    // they hold other member lists than the ones they share.
    std::vector<RowView> copied;
    copied.reserve(places.row_of_view.size());
    if (extended != nullptr) {
        for (const std::uint32_t view : extended->view_before) copied.push_back(previous._views[view]);
        copied.insert(copied.end(), extended->views.begin(), extended->views.end());
    } else {
        for (std::size_t position = 0; position < previous._views.size(); ++position) {
            copied.push_back(previous._views[position]);
        }
    }
    prepared._views = Views(std::move(copied));
    std::vector<RowView>& views = prepared._views.own_views();
    for (std::uint32_t position = 0; position < views.size(); ++position) {
        see_through(views[position], position);
        list(position, views[position]);
    }
    return prepared;
}

namespace {

// Whether each row reads as the one at its place before for the preparation.
bool rows_alike(const RowTable& before, const RowTable& usersgroups) {
    if (before.size() != usersgroups.size()) return false;
    if (const ChangeSet* changes = usersgroups.changes_since(before)) {
        // Rows read against the held ones: only those changed in what the
        // structure is read from can read otherwise. The held rows are all
        // records, so rows in place have the same "id" at every place.
        if (!changes->in_place()) return false;
        for (const ChangeSet::Changed& row : changes->changed()) {
            if (changes->touches(row, structure_fields) &&
                !same_for_preparation(before[row.position], usersgroups[row.position])) {
                return false;
            }
        }
        return true;
    }
    for (std::size_t index = 0; index < usersgroups.size(); ++index) {
        if (!same_for_preparation(before[index], usersgroups[index])) return false;
    }
    return true;
}

// The texts of a member list as the lists hold them.
void append_texts(const json::value* list, std::vector<std::string_view>& texts) {
    if (list == nullptr) return;
    for (const json::value& item : list->as_array()) texts.push_back(item.as_string());
}

}  // namespace

// The users of the rows added after those `previous` was prepared from, and
// of the rows removed from those, when every other row of those is found
// again in its order and reads alike for the preparation: the users and
// groups of `previous` without the users removed and their personal groups,
// then the users added, and the personal group of each after the groups.
// None for rows added or removed that are groups, users added under an id
// a user or group has (or given as a number), users removed who stand under
// a group's id or had their row's place taken by a later row, rows added
// before rows found again, rows written otherwise, and rows not read
// against those held: the preparation from the rows takes those.
std::optional<UsersGroups::Extended> users_added_or_removed(const UsersGroups& previous,
                                                            const RowTable& usersgroups) {
    using ViewPlaces = UsersGroups::ViewPlaces;
    constexpr std::uint32_t none = ViewPlaces::none;
    const RowTable& before = *previous._rows;
    const ViewPlaces& places_before = *previous._places;
    const ChangeSet* changes = usersgroups.changes_since(before);
    if (changes == nullptr || (changes->added().empty() && changes->removed().empty())) return std::nullopt;
    const std::optional<std::vector<std::uint32_t>> rows_before = usersgroups.rows_before(before);
    if (!rows_before) return std::nullopt;
    // Where each row before stands now; the rows added come after all of them.
    std::vector<std::uint32_t> row_now(before.size(), none);
    std::size_t first_added = usersgroups.size();
    for (std::uint32_t row = 0; row < rows_before->size(); ++row) {
        const std::uint32_t last = (*rows_before)[row];
        if (last == RowTable::no_row) {
            first_added = std::min<std::size_t>(first_added, row);
            continue;
        }
        if (row > first_added) return std::nullopt;
        row_now[last] = row;
    }
    for (const ChangeSet::Changed& row : changes->changed()) {
        if (changes->touches(row, structure_fields) &&
            !same_for_preparation(before[row.last_position], usersgroups[row.position])) {
            return std::nullopt;
        }
    }

    UsersGroups::Extended extended;
    // The users removed, their personal groups and their views.
    std::vector<bool> user_gone(previous._users.size(), false);
    std::vector<bool> group_gone(previous._groups.size(), false);
    std::vector<bool> view_gone(places_before.row_of_view.size(), false);
    for (std::uint32_t row = 0; row < before.size(); ++row) {
        if (row_now[row] != none) continue;
        const std::uint32_t view = places_before.view_of_row[row];
        if (view == none) continue;
        const std::uint32_t personal = places_before.personal_view_of_row[row];
        const std::uint32_t place = places_before.place_of_view[view];
        if (place == none || (place & ViewPlaces::among_groups) != 0 || personal == none ||
            places_before.place_of_view[personal] == none) {
            return std::nullopt;
        }
        user_gone[place] = true;
        group_gone[places_before.place_of_view[personal] & ~ViewPlaces::among_groups] = true;
        view_gone[view] = true;
        view_gone[personal] = true;
        extended.removed_keys.push_back(previous._users.key(place));
    }
    std::sort(extended.removed_keys.begin(), extended.removed_keys.end());

    std::vector<std::uint32_t> added;
    for (std::size_t row = first_added; row < usersgroups.size(); ++row) {
        const Row& record = usersgroups[row];
        if (!record.is_record()) return std::nullopt;
        const json::value* record_class = record.if_contains("class");
        if (record_class == nullptr || is_number(*record_class, 2)) {
            if (record_class != nullptr) return std::nullopt;
            continue;
        }
        if (!is_number(*record_class, 1)) continue;
        const json::value* id = record.if_contains("id");
        if (id == nullptr || !id->is_string() || !IdText(*id).is_identifier()) return std::nullopt;
        const std::string_view key = id->get_string();
        if (previous._users.contains(key) || previous._groups.contains(key)) return std::nullopt;
        added.push_back(static_cast<std::uint32_t>(row));
        extended.keys.push_back(key);
    }
    std::sort(extended.keys.begin(), extended.keys.end());
    if (std::adjacent_find(extended.keys.begin(), extended.keys.end()) != extended.keys.end()) return std::nullopt;

    auto places = std::make_shared<ViewPlaces>();
    if (changes->removed().empty()) {
        // Every row, user and group before stays where it stood.
        *places = places_before;
        extended.users = previous._users;
        extended.groups = previous._groups;
        extended.user_groups = *previous._user_groups;
        extended.view_before.resize(places_before.row_of_view.size());
        for (std::uint32_t view = 0; view < extended.view_before.size(); ++view) extended.view_before[view] = view;
    } else {
        // The others move up in the places of those removed.
        std::vector<std::uint32_t> user_now(previous._users.size(), none);
        std::vector<std::uint32_t> group_now(previous._groups.size(), none);
        extended.users = RecordList(previous._users.size() + added.size());
        extended.groups = RecordList(previous._groups.size() + added.size());
        for (std::size_t user = 0; user < previous._users.size(); ++user) {
            if (!user_gone[user]) user_now[user] = static_cast<std::uint32_t>(extended.users.put(previous._users.at(user)));
        }
        for (std::size_t group = 0; group < previous._groups.size(); ++group) {
            if (!group_gone[group]) {
                group_now[group] = static_cast<std::uint32_t>(extended.groups.put(previous._groups.at(group)));
            }
        }
        extended.user_groups.reserve(extended.users.size() + added.size());
        for (std::size_t user = 0; user < previous._users.size(); ++user) {
            if (!user_gone[user]) extended.user_groups.push_back(group_now[(*previous._user_groups)[user]]);
        }
        std::vector<std::uint32_t> view_now(places_before.row_of_view.size(), none);
        places->view_of_row.assign(usersgroups.size(), none);
        places->personal_view_of_row.assign(usersgroups.size(), none);
        for (std::uint32_t view = 0; view < places_before.row_of_view.size(); ++view) {
            if (view_gone[view]) continue;
            view_now[view] = static_cast<std::uint32_t>(extended.view_before.size());
            extended.view_before.push_back(view);
            places->row_of_view.push_back(row_now[places_before.row_of_view[view]]);
            const std::uint32_t place = places_before.place_of_view[view];
            places->place_of_view.push_back(place == none ? none
                                            : (place & ViewPlaces::among_groups) != 0
                                                ? group_now[place & ~ViewPlaces::among_groups] | ViewPlaces::among_groups
                                                : user_now[place]);
        }
        for (std::uint32_t row = 0; row < before.size(); ++row) {
            if (row_now[row] == none) continue;
            if (const std::uint32_t view = places_before.view_of_row[row]; view != none) {
                places->view_of_row[row_now[row]] = view_now[view];
            }
            if (const std::uint32_t view = places_before.personal_view_of_row[row]; view != none) {
                places->personal_view_of_row[row_now[row]] = view_now[view];
            }
        }
    }
    places->view_of_row.resize(usersgroups.size(), none);
    places->personal_view_of_row.resize(usersgroups.size(), none);
    extended.first_added_view = static_cast<std::uint32_t>(places->row_of_view.size());
    extended.first_added_group = static_cast<std::uint32_t>(extended.groups.size());
    // The lists point at the views: they stay where they are.
    extended.views.reserve(added.size() * 2);
    for (const std::uint32_t row : added) {
        const Row& record = usersgroups[row];
        const std::string_view key = record.if_contains("id")->get_string();
        const auto view = static_cast<std::uint32_t>(places->row_of_view.size());
        const auto user = static_cast<std::uint32_t>(extended.users.size());
        const auto group = static_cast<std::uint32_t>(extended.groups.size());
        places->view_of_row[row] = view;
        places->personal_view_of_row[row] = view + 1;
        places->row_of_view.insert(places->row_of_view.end(), {row, row});
        places->place_of_view.insert(places->place_of_view.end(), {user, group | ViewPlaces::among_groups});
        extended.users.put(&extended.views.emplace_back(RowView{key, &record}));
        extended.groups.put(&extended.views.emplace_back(RowView{key, &record}));
        extended.user_groups.push_back(group);
    }
    extended.places = std::move(places);
    return extended;
}

// The groups of `previous` whose memberships the relations change, with the
// rows of the users and groups alike: the parents of the relations added,
// removed or changed since those held, and every group that reaches one of
// them. Their member lists are resolved again from their rows, the relations
// and the lists of the other groups. None when the relations were not read
// against the held ones, when a relation added or changed breaks a rule, or
// when a change closes a cycle: a preparation from the rows names those.
std::optional<UsersGroups::Relinked> relinked_groups(const UsersGroups& previous, const RowTable& usergrouprels,
                                                     const UsersGroups::Extended* extended) {
    constexpr std::uint32_t none = UINT32_MAX;
    // Relinked again and again, the generations would hold ever more lists.
    constexpr std::size_t most_relinkings = 16;
    if (previous._relations == nullptr || previous._relinked_lists.size() >= most_relinkings) return std::nullopt;
    const RowTable& relations_before = *previous._relations;
    const ChangeSet* changes = usergrouprels.changes_since(relations_before);
    if (changes == nullptr) return std::nullopt;
    const RecordList& users = extended != nullptr ? extended->users : previous._users;
    const RecordList& groups = extended != nullptr ? extended->groups : previous._groups;

    // The groups whose own members change: with users added, their personal
    // groups and the groups of the relations that name them, which named no
    // one before; with users removed, the groups of the relations that named
    // them, kept or removed.
    std::vector<bool> relinked(groups.size(), false);
    if (extended != nullptr) {
        std::fill(relinked.begin() + static_cast<std::ptrdiff_t>(extended->first_added_group), relinked.end(), true);
    }
    const auto removed = [extended](const json::value* id) {
        if (extended == nullptr || extended->removed_keys.empty() || id == nullptr) return false;
        const IdText text(*id);
        return text.is_identifier() &&
               std::binary_search(extended->removed_keys.begin(), extended->removed_keys.end(), text.text());
    };
    // The group of a relation whose child is a user removed: the relation
    // made the user its member. Its parent, a group still: false when none.
    const auto parent_of_removed = [&](const Row& relation) {
        const json::value* parent = relation.if_contains("parentId");
        if (parent == nullptr) return false;
        const IdText parent_id(*parent);
        const std::size_t group = parent_id.is_identifier() ? groups.find(parent_id.text()) : RecordList::npos;
        if (group == RecordList::npos) return false;
        relinked[group] = true;
        return true;
    };
    try {
        if (extended != nullptr) {
            const auto added = [extended](const json::value* id) {
                if (id == nullptr) return false;
                const IdText text(*id);
                return text.is_identifier() &&
                       std::binary_search(extended->keys.begin(), extended->keys.end(), text.text());
            };
            for (std::size_t row = 0; row < usergrouprels.size(); ++row) {
                const Row& relation = usergrouprels[row];
                if (!relation.is_record()) continue;
                // A relation of a group that was the personal group of a user
                // removed names no group now: the preparation from the rows says so.
                if (removed(relation.if_contains("parentId"))) return std::nullopt;
                const json::value* child = relation.if_contains("childId");
                if (removed(child) && !parent_of_removed(relation)) return std::nullopt;
                if (!added(child)) continue;
                if (const auto membership = membership_of(usergrouprels, row, users, groups)) {
                    relinked[membership->parent] = true;
                }
            }
            if (!extended->removed_keys.empty()) {
                for (const std::uint32_t row : changes->removed()) {
                    const Row& relation = relations_before[row];
                    if (relation.is_record() && removed(relation.if_contains("childId")) &&
                        !parent_of_removed(relation)) {
                        return std::nullopt;
                    }
                }
                for (const ChangeSet::Changed& row : changes->changed()) {
                    const Row& relation = relations_before[row.last_position];
                    if (relation.is_record() && removed(relation.if_contains("childId")) &&
                        !parent_of_removed(relation)) {
                        return std::nullopt;
                    }
                }
            }
        }
        for (const std::uint32_t row : changes->added()) {
            if (const auto membership = membership_of(usergrouprels, row, users, groups)) {
                relinked[membership->parent] = true;
            }
        }
        for (const ChangeSet::Changed& row : changes->changed()) {
            if (const auto membership = membership_of(usergrouprels, row.position, users, groups)) {
                relinked[membership->parent] = true;
            }
            if (const auto membership = membership_of(relations_before, row.last_position, users, groups)) {
                relinked[membership->parent] = true;
            }
        }
        for (const std::uint32_t row : changes->removed()) {
            if (const auto membership = membership_of(relations_before, row, users, groups)) {
                relinked[membership->parent] = true;
            }
        }
    } catch (const DataError&) {
        return std::nullopt;
    }
    // And every group that reaches one of them: its list of groups names it.
    std::vector<std::string_view> parent_keys;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (relinked[group]) parent_keys.push_back(groups.key(group));
    }
    // The personal groups of users removed: a group that reached one of
    // them reaches no one there now.
    if (extended != nullptr) {
        parent_keys.insert(parent_keys.end(), extended->removed_keys.begin(), extended->removed_keys.end());
    }
    if (parent_keys.empty()) return UsersGroups::Relinked{{}, std::make_shared<UsersGroups::Lists>()};
    std::sort(parent_keys.begin(), parent_keys.end());
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (relinked[group]) continue;
        const json::value* reached = groups.at(group).field("groupIds");
        if (reached == nullptr || reached->as_array().empty()) continue;
        for (const json::value& item : reached->as_array()) {
            if (std::binary_search(parent_keys.begin(), parent_keys.end(), std::string_view(item.as_string()))) {
                relinked[group] = true;
                break;
            }
        }
    }
    UsersGroups::Relinked result;
    std::vector<std::uint32_t> index_of(groups.size(), none);
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (!relinked[group]) continue;
        index_of[group] = static_cast<std::uint32_t>(result.groups.size());
        result.groups.push_back(static_cast<std::uint32_t>(group));
    }
    if (result.groups.size() > groups.size() / 4 + 1) return std::nullopt;

    // Their own members: those their rows list (a personal group its user),
    // then those of the relations.
    struct Own {
        std::vector<std::string_view> listed_groups;  // texts, groups or not
        std::vector<std::uint32_t> member_groups;     // positions
        std::vector<std::string_view> users;          // texts
    };
    std::vector<Own> own(result.groups.size());
    std::deque<std::string> digits;
    const auto texts_of = [&](const Row& row, std::string_view field, std::vector<std::string_view>& out) {
        const json::value* list = row.if_contains(field);
        if (list == nullptr) return;
        for (const json::value& item : list->as_array()) {
            const IdText id(item);
            out.push_back(item.is_string() ? id.text() : std::string_view(digits.emplace_back(id.text())));
        }
    };
    for (std::size_t index = 0; index < result.groups.size(); ++index) {
        const std::size_t group = result.groups[index];
        const RowView& view = *groups.at(group).view();
        // A personal group, the view of its user's row, starts with its user.
        if (const json::value* record_class = view.row->if_contains("class");
            record_class != nullptr && is_number(*record_class, 1)) {
            own[index].users.push_back(view.key);
            continue;
        }
        texts_of(*view.row, "groupIds", own[index].listed_groups);
        texts_of(*view.row, "userIds", own[index].users);
        for (const std::string_view listed : own[index].listed_groups) {
            const std::size_t member = groups.find(listed);
            if (member != RecordList::npos) own[index].member_groups.push_back(static_cast<std::uint32_t>(member));
        }
    }
    // Only the relations whose parent reads as one of theirs are resolved;
    // the others stand as before, or were checked above.
    std::vector<std::string_view> relinked_keys;
    for (const std::uint32_t group : result.groups) relinked_keys.push_back(groups.key(group));
    std::sort(relinked_keys.begin(), relinked_keys.end());
    for (std::size_t row = 0; row < usergrouprels.size(); ++row) {
        if (const Row& relation = usergrouprels[row]; relation.is_record()) {
            const json::value* parent = relation.if_contains("parentId");
            if (parent != nullptr) {
                const IdText parent_id(*parent);
                if (parent_id.is_identifier() &&
                    !std::binary_search(relinked_keys.begin(), relinked_keys.end(), parent_id.text())) {
                    continue;
                }
            }
        }
        std::optional<Membership> membership;
        try {
            membership = membership_of(usergrouprels, row, users, groups);
        } catch (const DataError&) {
            return std::nullopt;
        }
        if (!membership || index_of[membership->parent] == none) continue;
        Own& parent = own[index_of[membership->parent]];
        if (membership->user != RecordList::npos) {
            parent.users.push_back(users.key(membership->user));
        } else {
            parent.listed_groups.push_back(groups.key(membership->group));
            parent.member_groups.push_back(static_cast<std::uint32_t>(membership->group));
        }
    }

    // Resolved depth first among the groups relinked; the others' lists stand.
    struct Closure {
        std::vector<std::string_view> groups;
        std::vector<std::string_view> users;
    };
    std::vector<Closure> closures(result.groups.size());
    std::vector<std::vector<std::uint32_t>> member_indexes(result.groups.size());
    for (std::size_t index = 0; index < result.groups.size(); ++index) {
        for (const std::uint32_t member : own[index].member_groups) member_indexes[index].push_back(index_of[member]);
    }
    const auto member_groups = [&](std::uint32_t index) -> const std::vector<std::uint32_t>& {
        return member_indexes[index];
    };
    const auto finish = [&](std::uint32_t index) {
        const Own& members = own[index];
        Closure& closure = closures[index];
        closure.groups = members.listed_groups;
        closure.users = members.users;
        for (const std::uint32_t member : members.member_groups) {
            if (const std::uint32_t nested_index = index_of[member]; nested_index != none) {
                const Closure& nested = closures[nested_index];
                closure.groups.insert(closure.groups.end(), nested.groups.begin(), nested.groups.end());
                closure.users.insert(closure.users.end(), nested.users.begin(), nested.users.end());
            } else {
                append_texts(groups.at(member).field("groupIds"), closure.groups);
                append_texts(groups.at(member).field("userIds"), closure.users);
            }
        }
        for (std::vector<std::string_view>* texts : {&closure.groups, &closure.users}) {
            std::sort(texts->begin(), texts->end());
            texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
        }
    };
    const auto cycle = [](std::span<const std::uint32_t>, std::uint32_t) {};
    if (!visit_depth_first(static_cast<std::uint32_t>(result.groups.size()), member_groups, finish, cycle)) {
        return std::nullopt;
    }

    auto lists = std::make_shared<UsersGroups::Lists>();
    const json::storage_ptr storage = new_map_storage();
    lists->lists.reserve(result.groups.size() * 2);
    lists->pointers.reserve(result.groups.size() * 2);
    for (const Closure& closure : closures) {
        for (const std::vector<std::string_view>* texts : {&closure.groups, &closure.users}) {
            json::array list(storage);
            list.reserve(texts->size());
            for (const std::string_view text : *texts) list.emplace_back(text);
            lists->pointers.push_back(&lists->lists.emplace_back(std::move(list)));
        }
    }
    result.lists = std::move(lists);
    return result;
}

UsersGroups prepare_users_groups(const RowTable& usersgroups, const RowTable& usergrouprels,
                                 const UsersGroups* previous) {
    log::debug("prepare_users_groups");
    if (previous != nullptr && previous->_rows != nullptr && rows_alike(*previous->_rows, usersgroups)) {
        if (previous->_relations.get() == &usergrouprels) {
            return users_groups_renamed(*previous, usersgroups, nullptr, nullptr);
        }
        if (std::optional<UsersGroups::Relinked> relinked = relinked_groups(*previous, usergrouprels, nullptr)) {
            return users_groups_renamed(*previous, usersgroups, &*relinked, nullptr);
        }
    } else if (previous != nullptr && previous->_rows != nullptr) {
        // Users added after the rows before, or removed from them: the
        // memberships they come or go with are resolved as a relinking.
        if (std::optional<UsersGroups::Extended> extended = users_added_or_removed(*previous, usersgroups)) {
            if (std::optional<UsersGroups::Relinked> relinked =
                    relinked_groups(*previous, usergrouprels, &*extended)) {
                return users_groups_renamed(*previous, usersgroups, &*relinked, &*extended);
            }
        }
    }
    return users_groups_from_rows(usersgroups, usergrouprels);
}

}  // namespace quarnsync
