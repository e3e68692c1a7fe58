#include "quarnsync/preparations/users_groups.hpp"

#include "quarnsync/data_error.hpp"
#include "quarnsync/log.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

constexpr std::string_view users_model = "UsersGroups";
constexpr std::string_view relations_model = "UserGroupRelations";

bool is_number(const json::value& value, std::int64_t number) {
    switch (value.kind()) {
    case json::kind::int64: return value.get_int64() == number;
    case json::kind::uint64: return number >= 0 && value.get_uint64() == static_cast<std::uint64_t>(number);
    case json::kind::double_: return value.get_double() == static_cast<double>(number);
    default: return false;
    }
}

// Identifiers numbered densely: the keys of a record map first, by position,
// then any other identifier met in a member list. After ranking, each number
// has its place in plain character order, so sorted lists are sorted numbers.
class IdDictionary {
public:
    explicit IdDictionary(const RecordMap& records) : _records(records) {}

    std::uint32_t record_count() const { return static_cast<std::uint32_t>(_records.size()); }

    std::uint32_t intern(std::string_view id) {
        if (const auto found = _records.find(id); found != _records.end()) {
            return static_cast<std::uint32_t>(found - _records.begin());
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
        std::vector<std::uint32_t> order(count);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
                  [this](std::uint32_t left, std::uint32_t right) { return text(left) < text(right); });
        _rank.resize(count);
        _sorted.resize(count);
        for (std::uint32_t place = 0; place < count; ++place) {
            _rank[order[place]] = place;
            _sorted[place] = text(order[place]);
        }
    }

    std::uint32_t rank_of(std::uint32_t number) const { return _rank[number]; }
    std::string_view text_at_rank(std::uint32_t rank) const { return _sorted[rank]; }

private:
    std::string_view text(std::uint32_t number) const {
        return number < _records.size() ? std::string_view(_records.begin()[number].key())
                                        : std::string_view(_extras[number - _records.size()]);
    }

    const RecordMap& _records;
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
void read_member_list(const json::object& group, std::string_view field, IdDictionary& dictionary,
                      std::vector<std::uint32_t>& out) {
    const auto* list = group.if_contains(field);
    if (list == nullptr) {
        return;
    }
    const auto* items = list->if_array();
    if (items == nullptr) {
        throw DataError(users_model, row_id_of(group), field,
                        fmt::format("field '{}' is not a list: {}", field, json::serialize(*list)));
    }
    for (const auto& item : *items) {
        const IdText id(item);
        if (!id.is_identifier()) {
            throw DataError(users_model, row_id_of(group), field,
                            fmt::format("field '{}' holds a value that is not an identifier: {}", field,
                                        json::serialize(item)));
        }
        out.push_back(dictionary.intern(id.text()));
    }
}

void append_sorted_unique(std::vector<std::uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

json::array id_list(const std::vector<std::uint32_t>& ranks, const IdDictionary& dictionary,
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
std::vector<Closure> resolve_memberships(const RecordMap& groups, const std::vector<Members>& members,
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
                        cycle += fmt::format("'{}' > ", groups.begin()[step->group].key());
                    }
                    cycle += fmt::format("'{}'", groups.begin()[member].key());
                    throw DataError(users_model, groups.begin()[member].key(), "groupIds",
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

}  // namespace

json::object prepare_users_groups(const json::array& usersgroups, const json::array& usergrouprels) {
    log::debug("prepare_users_groups");

    const json::storage_ptr storage = new_map_storage();
    RecordMap users(storage);
    RecordMap groups(storage);
    for (std::size_t index = 0; index < usersgroups.size(); ++index) {
        const json::object& row = row_at(usersgroups, index, users_model);
        const json::value* record_class = row.if_contains("class");
        RecordMap* target = nullptr;
        if (record_class != nullptr && is_number(*record_class, 2)) {
            target = &groups;
        } else if (record_class != nullptr && is_number(*record_class, 1)) {
            target = &users;
        } else {
            continue;
        }
        target->insert_or_assign(required_id(row, "id", users_model), row);
    }

    // Every user stands also as a group of its own, unless a real group has its id.
    groups.reserve(groups.size() + users.size());
    for (const auto& user : users) {
        if (groups.contains(user.key())) {
            continue;
        }
        json::object personal(user.value().get_object(), storage);
        personal.insert_or_assign("groupIds", json::array(storage));
        json::array own_id(storage);
        own_id.emplace_back(user.key());
        personal.insert_or_assign("userIds", std::move(own_id));
        groups.emplace(user.key(), std::move(personal));
    }

    IdDictionary group_ids(groups);
    IdDictionary user_ids(users);
    std::vector<Members> members(groups.size());
    for (std::size_t index = 0; index < groups.size(); ++index) {
        const json::object& group = groups.begin()[index].value().get_object();
        read_member_list(group, "groupIds", group_ids, members[index].groups);
        read_member_list(group, "userIds", user_ids, members[index].users);
    }

    for (std::size_t index = 0; index < usergrouprels.size(); ++index) {
        const json::object& relation = row_at(usergrouprels, index, relations_model);
        const IdText child(required_field(relation, "childId", relations_model));
        if (!child.is_identifier()) {
            continue;
        }
        const auto user = users.find(child.text());
        const auto member_group = user == users.end() ? groups.find(child.text()) : groups.end();
        if (user == users.end() && member_group == groups.end()) {
            continue;
        }
        const json::value& parent_value = required_field(relation, "parentId", relations_model);
        const IdText parent(parent_value);
        const auto parent_group = parent.is_identifier() ? groups.find(parent.text()) : groups.end();
        if (parent_group == groups.end()) {
            throw DataError(relations_model, row_id_of(relation), "parentId",
                            fmt::format("field 'parentId' names {}, which is not a group",
                                        json::serialize(parent_value)));
        }
        Members& parent_members = members[static_cast<std::size_t>(parent_group - groups.begin())];
        if (user != users.end()) {
            parent_members.users.push_back(static_cast<std::uint32_t>(user - users.begin()));
        } else {
            parent_members.groups.push_back(static_cast<std::uint32_t>(member_group - groups.begin()));
        }
    }

    group_ids.rank();
    user_ids.rank();
    const std::vector<Closure> closures = resolve_memberships(groups, members, group_ids, user_ids);
    for (std::size_t index = 0; index < groups.size(); ++index) {
        json::object& group = groups.begin()[index].value().get_object();
        group.insert_or_assign("groupIds", id_list(closures[index].group_ranks, group_ids, storage));
        group.insert_or_assign("userIds", id_list(closures[index].user_ranks, user_ids, storage));
    }

    json::object result(storage);
    result.emplace("users", std::move(users));
    result.emplace("groups", std::move(groups));
    return result;
}

}  // namespace quarnsync
