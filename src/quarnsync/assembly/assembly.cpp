#include "quarnsync/assembly/assembly.hpp"

#include "quarnsync/assembly/assembly_inputs.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/data_error.hpp"
#include "quarnsync/records/grouped_entries.hpp"
#include "quarnsync/records/json_content.hpp"
#include "quarnsync/records/json_text.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/service/log.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

const std::string_view accesspoints_model = wire_name(Models::accesspoints);
const std::string_view authpoints_model = wire_name(Models::authpoints);
const std::string_view rights_model = wire_name(Models::rights);
const std::string_view users_model = wire_name(Models::users_groups);
const std::string_view property_types_model = wire_name(Models::properties);
const std::string_view user_data_model = wire_name(Models::user_property_data);
const std::string_view accesspoint_data_model = wire_name(Models::accesspoint_property_data);
const std::string_view authpoint_data_model = wire_name(Models::authpoint_property_data);

const json::object empty_map;

// The inner map of `owner` in a grouped record map; empty when the owner has no records.
const json::object& group_of(const GroupedRecordMap& groups, std::string_view owner) {
    const auto* found = groups.if_contains(owner);
    return found == nullptr ? empty_map : found->as_object();
}

// The text of the record's "id"; a DataError naming `model` when it is missing or no identifier.
std::string id_of(const json::object& record, std::string_view model) { return required_id(record, "id", model); }

// An identifier in single quotes as failure texts show it; other values as JSON.
std::string shown_id(const json::value& value) {
    const IdText id(value);
    return id.is_identifier() ? fmt::format("'{}'", id.text()) : json_text(value);
}

// Whether two inner maps of a grouped map hold records under the same key.
// The server's tables have unique ids, so this is normally false, and merging
// several inner maps of the map into one member then needs no look-up.
bool has_shared_keys(const GroupedRecordMap& groups) {
    std::size_t count = 0;
    for (const auto& group : groups) {
        count += group.value().as_object().size();
    }
    std::unordered_set<std::string_view> keys;
    keys.reserve(count);
    for (const auto& group : groups) {
        for (const auto& entry : group.value().as_object()) {
            if (!keys.insert(entry.key()).second) return true;
        }
    }
    return false;
}

using Entry = ControllerDataset::Entry;

// A user or group of a dataset needs its "id".
void require_id(Entry record) {
    if (record.field("id") == nullptr) throw DataError::missing_field(users_model, "", "id");
}


// One member of a dataset while it is built: entries in the order they are
// first put, a later entry under the same key replacing the earlier one in
// its place. Entries known to bear new keys are appended without a look-up.
class Member {
public:
    void append(Entry entry) {
        _entries.push_back(entry);
        if (_index) _index->emplace(entry.key(), _entries.size() - 1);
    }

    void put(Entry entry) {
        if (!_index) {
            _index = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
            _index->reserve(_entries.size() + 16);
            for (std::size_t position = 0; position < _entries.size(); ++position) {
                _index->emplace(_entries[position].key(), position);
            }
        }
        const auto [found, added] = _index->try_emplace(entry.key(), _entries.size());
        if (added) {
            _entries.push_back(entry);
        } else {
            _entries[found->second] = entry;
        }
    }

    // Puts every record of `records`; `unique` when none of their keys can be in the member yet.
    void merge(const json::object& records, bool unique) {
        if (unique || _entries.empty()) {
            // A first merge sizes the member; later ones let it grow as usual,
            // since reserving exact amounts would reallocate on every merge.
            if (_entries.empty()) _entries.reserve(records.size());
            for (const auto& entry : records) append(&entry);
        } else {
            for (const auto& entry : records) put(&entry);
        }
    }

    void merge(std::span<const Entry> records, bool unique) {
        if (unique || _entries.empty()) {
            if (_entries.empty()) _entries.reserve(records.size());
            for (const Entry entry : records) append(entry);
        } else {
            for (const Entry entry : records) put(entry);
        }
    }

    void reserve(std::size_t size) { _entries.reserve(size); }
    const std::vector<Entry>& entries() const { return _entries; }
    std::vector<Entry> release() && { return std::move(_entries); }

private:
    std::vector<Entry> _entries;
    std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> _index;
};

// Slots by position, made in pages as they are first used: an assembly of a
// few datasets pays for the users it meets, not for every user of the site.
template <class Slot>
class PagedSlots {
public:
    explicit PagedSlots(std::size_t size = 0) : _pages((size + page_size - 1) / page_size) {}

    Slot& operator[](std::size_t position) {
        std::unique_ptr<Page>& page = _pages[position / page_size];
        if (!page) page = std::make_unique<Page>();
        return (*page)[position % page_size];
    }

private:
    static constexpr std::size_t page_size = 1024;
    using Page = std::array<Slot, page_size>;
    std::vector<std::unique_ptr<Page>> _pages;
};

// The dataset of one host while it is being built.
struct DatasetParts {
    explicit DatasetParts(ControllerHost dataset_host) : host(std::move(dataset_host)) {}

    ControllerHost host;
    std::size_t accesspoint_count = 0;
    Member accesspoints;
    Member authpoints;
    Member rights;
    Member timeprofiles;
    Member holidays;
    Member users;
    Member groups;
    Member codes;
    Member media;
    Member properties;
    Member userproperties;
    Member groupproperties;
    Member accesspointproperties;
    Member authpointproperties;

    ControllerDataset::Members to_members() && {
        return {std::move(accesspoints).release(),   std::move(authpoints).release(),
                std::move(rights).release(),         std::move(timeprofiles).release(),
                std::move(holidays).release(),       std::move(users).release(),
                std::move(groups).release(),         std::move(codes).release(),
                std::move(media).release(),          std::move(properties).release(),
                std::move(userproperties).release(), std::move(groupproperties).release(),
                std::move(accesspointproperties).release(), std::move(authpointproperties).release()};
    }
};

// Looks datasets up by host; two controller access points share a dataset
// when their hosts are equal.
class HostIndex {
public:
    // The position of the host's dataset, or `missing`.
    static constexpr std::size_t missing = static_cast<std::size_t>(-1);

    std::size_t find(const ControllerHost& host) const {
        const auto found = _positions.find(host);
        return found == _positions.end() ? missing : found->second;
    }
    void add(const ControllerHost& host, std::size_t position) { _positions.emplace(host, position); }

private:
    std::map<ControllerHost, std::size_t> _positions;
};

class Assembly {
public:
    explicit Assembly(std::shared_ptr<const AssemblyInputs> inputs)
        : _inputs(std::move(inputs)),
          _accesspoints(*_inputs->accesspoints),
          _accesspoint_authpoints(*_inputs->accesspoint_authpoints),
          _accesspoint_rights(*_inputs->accesspoint_rights),
          _time_profiles(*_inputs->time_profiles),
          _holidays(*_inputs->holidays),
          _users_groups(*_inputs->users_groups),
          _users(_inputs->users_groups->users()),
          _groups(_inputs->users_groups->groups()),
          _user_codes(*_inputs->user_codes),
          _user_media(*_inputs->user_media),
          _property_types(_inputs->properties->at("property_types").as_object()),
          _user_properties(_inputs->properties->at("user_properties").as_object()),
          _group_properties(_inputs->properties->at("group_properties").as_object()),
          _accesspoint_properties(_inputs->properties->at("accesspoint_properties").as_object()),
          _authpoint_properties(_inputs->properties->at("authpoint_properties").as_object()) {}

    // Assembles the datasets of the hosts that `selected` marks, by their
    // place in the table (every host when null). The others stand in the
    // table under their hosts with the empty object.
    ControllerTable run(const std::vector<bool>* selected = nullptr) {
        _selected = selected;
        find_host_property_type();
        for (const auto& entry : _accesspoints) {
            const json::object& accesspoint = entry.value().as_object();
            const auto* function_name = accesspoint.if_contains("functionName");
            if (function_name != nullptr && function_name->is_string() && function_name->get_string() == "Controller") {
                add_controller(entry);
            }
        }
        _user_stamps.assign(_users.size(), 0);
        _group_stamps.assign(_groups.size(), 0);
        _user_records = PagedSlots<UserRecords>(_users.size());
        _group_records = PagedSlots<GroupRecords>(_groups.size());
        ControllerTable table;
        table.reserve(_parts.size());
        for (std::size_t index = 0; index < _parts.size(); ++index) {
            DatasetParts& parts = _parts[index];
            if (!is_selected(index)) {
                table.push_back(ControllerEntry{std::move(parts.host), ControllerDataset()});
                continue;
            }
            complete(parts, static_cast<std::uint32_t>(index + 1));
            ControllerHost host = std::move(parts.host);
            table.push_back(ControllerEntry{std::move(host), ControllerDataset(_inputs, std::move(parts).to_members())});
        }
        return table;
    }

private:
    bool is_selected(std::size_t position) const {
        return _selected == nullptr || position >= _selected->size() || (*_selected)[position];
    }

    // Whether the inner maps of `groups` share keys; worked out once per map and assembly.
    bool shares_keys(const GroupedRecordMap& groups) {
        const auto [found, added] = _shared_keys.try_emplace(&groups, false);
        if (added) found->second = has_shared_keys(groups);
        return found->second;
    }

    void find_host_property_type() {
        for (const auto& entry : _property_types) {
            const json::object& type = entry.value().as_object();
            const auto* path = type.if_contains("path");
            const auto* labels = path == nullptr ? nullptr : path->if_array();
            if (labels != nullptr && labels->size() >= 3 && (*labels)[1] == "Controller" &&
                (*labels)[2] == "Host") {
                _host_type = id_of(type, property_types_model);
                _has_host_type = true;
                return;
            }
        }
    }

    bool is_controller_property(const json::object& record, std::string_view model) const {
        const IdText property(required_field(record, "propertyId", model));
        return property.is_identifier() && _property_types.contains(property.text());
    }

    ControllerHost host_of(const json::object& own_values, std::string_view accesspoint_id) const {
        if (!_has_host_type) {
            return {};
        }
        for (const auto& entry : own_values) {
            const json::object& record = entry.value().as_object();
            const IdText property(required_field(record, "propertyId", accesspoint_data_model));
            if (!property.is_identifier() || property.text() != _host_type) {
                continue;
            }
            const auto* base = record.if_contains("baseId");
            if (base == nullptr) {
                continue;
            }
            const IdText base_id(*base);
            if (base_id.is_identifier() && base_id.text() == accesspoint_id) {
                const auto* value = record.if_contains("value");
                return value == nullptr ? ControllerHost() : ControllerHost::of(*value);
            }
        }
        return {};
    }

    DatasetParts& parts_for(const ControllerHost& host) {
        const std::size_t position = _hosts.find(host);
        if (position != HostIndex::missing) {
            return _parts[position];
        }
        _hosts.add(host, _parts.size());
        DatasetParts& parts = _parts.emplace_back(host);
        if (!is_selected(_parts.size() - 1)) return parts;
        parts.properties.merge(_property_types, true);
        // Every dataset holds all holidays; merging them again for a second
        // access point of the same host would change nothing.
        parts.holidays.merge(_holidays, true);
        return parts;
    }

    void add_controller(const json::key_value_pair& entry) {
        const json::object& accesspoint = entry.value().as_object();
        const std::string id = id_of(accesspoint, accesspoints_model);
        const json::object& own_values = group_of(_accesspoint_properties, id);
        DatasetParts& parts = parts_for(host_of(own_values, id));
        if (!is_selected(static_cast<std::size_t>(&parts - _parts.data()))) return;

        // Records of the inner maps of one grouped map may meet in a member
        // only when a host has several access points, or when two inner maps
        // share keys.
        const bool first = parts.accesspoint_count++ == 0;
        parts.accesspoints.put(&entry);
        const json::object& authpoints = group_of(_accesspoint_authpoints, id);
        parts.authpoints.merge(authpoints, first);
        parts.rights.merge(_accesspoint_rights.group(id), first);
        put_all(parts.accesspointproperties, controller_values(own_values, accesspoint_data_model), first);
        const bool unique_authpoint_values =
            first && !shares_keys(_authpoint_properties) && !shares_keys(_accesspoint_authpoints);
        for (const auto& authpoint : authpoints) {
            const std::string authpoint_id = id_of(authpoint.value().as_object(), authpoints_model);
            put_all(parts.authpointproperties,
                    controller_values(group_of(_authpoint_properties, authpoint_id), authpoint_data_model),
                    unique_authpoint_values);
        }
    }

    // Adds the time profiles, users and groups the rights name, then the
    // codes, media and property values of those users and groups. Users and
    // groups are chosen first, each once and in the order they are met.
    void complete(DatasetParts& parts, std::uint32_t stamp) {
        _chosen_users.clear();
        _chosen_groups.clear();
        _chosen_profiles.clear();
        static constexpr std::string_view right_fields[] = {"timeProfileId", "userId", "groupId"};
        const json::value* fields[3];
        // Rights prepared with these users and groups know their owners by position.
        const PreparedRights* prepared = _accesspoint_rights.prepared_rights();
        if (prepared != nullptr && prepared->users_groups() != &_users_groups) prepared = nullptr;
        for (const Entry right : parts.rights.entries()) {
            const RowView* view = prepared != nullptr ? right.view() : nullptr;
            const PreparedRights::Owner* owner = view != nullptr ? prepared->owner_of(*view) : nullptr;
            if (owner != nullptr) {
                add_time_profile(parts, right, right.field("timeProfileId"));
                if (owner->kind == PreparedRights::Owner::Kind::user) {
                    choose_user(owner->position, stamp);
                    const std::size_t group = _users_groups.group_of_user(owner->position);
                    if (group != RecordList::npos) choose_group(static_cast<std::uint32_t>(group), stamp);
                } else {
                    choose_group(owner->position, stamp);
                }
                continue;
            }
            right.fields(right_fields, fields);
            add_time_profile(parts, right, fields[0]);
            std::size_t user = RecordList::npos;
            std::string_view user_text;
            if (fields[1] != nullptr) {
                const IdText user_id(*fields[1]);
                if (user_id.is_identifier()) {
                    user = _users.find(user_id.text());
                    if (user != RecordList::npos) {
                        user_text = _users.key(user);
                        choose_user(static_cast<std::uint32_t>(user), stamp);
                    }
                }
            }
            if (fields[2] != nullptr) {
                const IdText group_id(*fields[2]);
                if (group_id.is_identifier()) {
                    // A user's right names the user's personal group under the user's id.
                    const std::size_t found = user != RecordList::npos && group_id.text() == user_text
                                                  ? _users_groups.group_of_user(user)
                                                  : _groups.find(group_id.text());
                    if (found != RecordList::npos) choose_group(static_cast<std::uint32_t>(found), stamp);
                }
            }
        }

        const bool unique_codes = !_user_codes.shares_keys();
        const bool unique_media = !_user_media.shares_keys();
        const bool unique_user_values = !shares_keys(_user_properties);
        const bool unique_group_values = !shares_keys(_group_properties);
        std::size_t code_count = 0;
        std::size_t medium_count = 0;
        parts.users.reserve(_chosen_users.size());
        for (const std::uint32_t position : _chosen_users) {
            const UserRecords& user = user_records(position);
            parts.users.append(user.record);
            code_count += user.codes.size();
            medium_count += user.media.size();
        }
        parts.codes.reserve(code_count);
        parts.media.reserve(medium_count);
        for (const std::uint32_t position : _chosen_users) {
            const UserRecords& user = _user_records[position];
            parts.codes.merge(user.codes, unique_codes);
            parts.media.merge(user.media, unique_media);
            put_all(parts.userproperties, user.values, unique_user_values);
        }

        parts.groups.reserve(_chosen_groups.size());
        for (const std::uint32_t position : _chosen_groups) {
            parts.groups.append(_groups.at(position));
        }
        for (const std::uint32_t position : _chosen_groups) {
            put_all(parts.groupproperties, group_records(position).values, unique_group_values);
        }
    }

    // Puts `entries` into `target`; `unique` when none of their keys can be there yet.
    static void put_all(Member& target, const std::vector<Entry>& entries, bool unique) {
        for (const Entry entry : entries) {
            if (unique) {
                target.append(entry);
            } else {
                target.put(entry);
            }
        }
    }

    // The entries of `values` whose property is a controller property type.
    std::vector<Entry> controller_values(const json::object& values, std::string_view model) const {
        std::vector<Entry> selected;
        for (const auto& entry : values) {
            if (is_controller_property(entry.value().as_object(), model)) selected.push_back(&entry);
        }
        return selected;
    }

    // What a user brings into every dataset that holds it, looked up once per
    // assembly: a user of a group right is in many datasets.
    struct UserRecords {
        Entry record;
        std::span<const Entry> codes;
        std::span<const Entry> media;
        std::vector<Entry> values;
    };

    const UserRecords& user_records(std::uint32_t position) {
        UserRecords& user = _user_records[position];
        if (!user.record) {
            user.record = _users.at(position);
            user.codes = _user_codes.group(user.record.key());
            user.media = _user_media.group(user.record.key());
            user.values = controller_values(group_of(_user_properties, user.record.key()), user_data_model);
        }
        return user;
    }

    // The same for a group: its member users and its controller property values.
    struct GroupRecords {
        bool ready = false;
        std::vector<std::uint32_t> members;
        std::vector<Entry> values;
    };

    const GroupRecords& group_records(std::uint32_t position) {
        GroupRecords& group = _group_records[position];
        if (group.ready) return group;
        const Entry entry = _groups.at(position);
        require_id(entry);
        if (const auto* members = entry.field("userIds")) {
            for (const auto& member : members->as_array()) {
                const IdText member_id(member);
                const std::size_t user = member_id.is_identifier() ? _users.find(member_id.text()) : RecordList::npos;
                if (user == RecordList::npos) {
                    throw DataError(users_model,
                                    entry.key(),
                                    "userIds",
                                    fmt::format("field 'userIds' names no user: {}", shown_id(member)));
                }
                group.members.push_back(static_cast<std::uint32_t>(user));
            }
        }
        group.values = controller_values(group_of(_group_properties, entry.key()), user_data_model);
        group.ready = true;
        return group;
    }

    // `profile_value` is the right's "timeProfileId", null when it has none.
    void add_time_profile(DatasetParts& parts, Entry right, const json::value* profile_value) {
        if (profile_value == nullptr) {
            throw DataError::missing_field(rights_model, record_id_of(right), "timeProfileId");
        }
        const IdText profile_id(*profile_value);
        const auto profile = profile_id.is_identifier() ? _time_profiles.find(profile_id.text()) : _time_profiles.end();
        if (profile == _time_profiles.end()) {
            throw DataError(rights_model, record_id_of(right), "timeProfileId",
                            fmt::format("field 'timeProfileId' names no time profile: {}", shown_id(*profile_value)));
        }
        // Few profiles, many rights: the profiles met so far are remembered by
        // their position in the profiles map.
        const auto position = static_cast<std::size_t>(profile - _time_profiles.begin());
        if (_chosen_profiles.size() <= position) _chosen_profiles.resize(_time_profiles.size(), false);
        if (_chosen_profiles[position]) return;
        _chosen_profiles[position] = true;
        parts.timeprofiles.append(&*profile);
    }

    // Stamps mark the users and groups already chosen for the dataset being
    // completed, by their position in the users and groups maps.
    void choose_user(std::uint32_t position, std::uint32_t stamp) {
        std::uint32_t& mark = _user_stamps[position];
        if (mark == stamp) {
            return;
        }
        // A user's "id" is checked when it is first chosen in this assembly.
        if (mark == 0) require_id(_users.at(position));
        mark = stamp;
        _chosen_users.push_back(position);
    }

    void choose_group(std::uint32_t position, std::uint32_t stamp) {
        std::uint32_t& mark = _group_stamps[position];
        // A group chosen before has brought in its members already.
        if (mark == stamp) {
            return;
        }
        const GroupRecords& records = group_records(position);
        mark = stamp;
        _chosen_groups.push_back(position);
        for (const std::uint32_t member : records.members) {
            choose_user(member, stamp);
        }
    }

    std::shared_ptr<const AssemblyInputs> _inputs;
    const json::object& _accesspoints;
    const json::object& _accesspoint_authpoints;
    const GroupedEntries& _accesspoint_rights;
    const json::object& _time_profiles;
    const json::object& _holidays;
    const UsersGroups& _users_groups;
    const RecordList& _users;
    const RecordList& _groups;
    const GroupedEntries& _user_codes;
    const GroupedEntries& _user_media;
    const json::object& _property_types;
    const json::object& _user_properties;
    const json::object& _group_properties;
    const json::object& _accesspoint_properties;
    const json::object& _authpoint_properties;

    const std::vector<bool>* _selected = nullptr;
    std::string _host_type;
    bool _has_host_type = false;
    HostIndex _hosts;
    std::vector<DatasetParts> _parts;
    std::vector<std::uint32_t> _user_stamps;
    std::vector<std::uint32_t> _group_stamps;
    std::vector<bool> _chosen_profiles;
    std::vector<std::uint32_t> _chosen_users;
    std::vector<std::uint32_t> _chosen_groups;
    PagedSlots<UserRecords> _user_records;
    PagedSlots<GroupRecords> _group_records;
    std::unordered_map<const GroupedRecordMap*, bool> _shared_keys;
};

constexpr std::size_t member_at(std::string_view name) {
    std::size_t index = 0;
    while (index < ControllerDataset::MEMBERS.size() && ControllerDataset::MEMBERS[index] != name) ++index;
    return index;
}

constexpr std::size_t rights_member = member_at("rights");
constexpr std::size_t users_member = member_at("users");
constexpr std::size_t groups_member = member_at("groups");
constexpr std::size_t codes_member = member_at("codes");
constexpr std::size_t media_member = member_at("media");

// How the inputs of an assembly differ from those of the one before it,
// when only such that the datasets can be carried over: every input the
// same, but for the users and groups seen through new rows with the rights
// read again for their names (a rename), rights seen through rows changed
// outside what the preparation reads for their structure, and codes or
// media grouped as before from rows that changed only outside the grouping.
struct Changes {
    bool users_groups = false;
    bool rights = false;
    bool codes = false;
    bool media = false;
};

std::optional<Changes> carried_changes(const AssemblyInputs& before, const AssemblyInputs& now) {
    if (now.accesspoints != before.accesspoints || now.accesspoint_authpoints != before.accesspoint_authpoints ||
        now.time_profiles != before.time_profiles || now.holidays != before.holidays ||
        now.properties != before.properties) {
        return std::nullopt;
    }
    if (now.accesspoint_rights == nullptr || before.accesspoint_rights == nullptr || now.users_groups == nullptr ||
        now.user_codes == nullptr || now.user_media == nullptr) {
        return std::nullopt;
    }
    Changes changes;
    if (now.users_groups != before.users_groups) {
        if (now.users_groups->renamed_from() != before.users_groups.get()) return std::nullopt;
        changes.users_groups = true;
    }
    if (now.accesspoint_rights != before.accesspoint_rights) {
        const PreparedRights* rights = now.accesspoint_rights->prepared_rights();
        const PreparedRights* rights_before = before.accesspoint_rights->prepared_rights();
        if (rights == nullptr || rights_before == nullptr || rights->carried_from() != rights_before ||
            rights->users_groups() != now.users_groups.get() ||
            rights_before->users_groups() != before.users_groups.get()) {
            return std::nullopt;
        }
        changes.rights = true;
    } else if (changes.users_groups) {
        // Rights that show the names of the users and groups before.
        return std::nullopt;
    }
    if (now.user_codes != before.user_codes) {
        if (now.user_codes->regrouped_from() != before.user_codes.get()) return std::nullopt;
        changes.codes = true;
    }
    if (now.user_media != before.user_media) {
        if (now.user_media->regrouped_from() != before.user_media.get()) return std::nullopt;
        changes.media = true;
    }
    return changes;
}

// The members of a dataset of `before` that point into changed inputs, with
// their entries at their places among `now`; nullopt when one of them has a
// changed row, or has no place among the new records. Its other members
// point into inputs that `now` shares.
//
// A dataset reads the users and groups only through the users and groups it
// holds: their records, and the names its rights show are of their owners
// and the owners' groups, which it holds as well. It reads the rights, codes
// and media it holds, and no others; what of a right's row decides which
// users, groups and time profiles it brings stays as it was.
std::optional<std::vector<ControllerDataset::Replaced>> carried_members(const ControllerDataset& dataset,
                                                                         const AssemblyInputs& before,
                                                                         const AssemblyInputs& now,
                                                                         const Changes& changes) {
    std::vector<ControllerDataset::Replaced> replaced;
    replaced.reserve(5);
    // Each of the member's entries at its place in `now` as `later` gives it
    // for `earlier`; false when one has none, or a changed row.
    const auto carry = [&](std::size_t index, const auto& later, const auto& earlier) {
        const auto entries = dataset.member(index);
        std::vector<Entry>& carried = replaced.emplace_back(ControllerDataset::Replaced{index, {}}).entries;
        carried.reserve(entries.size());
        for (const Entry entry : entries) {
            const Counterpart counterpart = later.counterpart(earlier, entry);
            if (counterpart.changed) return false;
            carried.push_back(counterpart.entry);
        }
        return true;
    };
    if (changes.users_groups && (!carry(users_member, *now.users_groups, *before.users_groups) ||
                                 !carry(groups_member, *now.users_groups, *before.users_groups))) {
        return std::nullopt;
    }
    if (changes.rights && !carry(rights_member, *now.accesspoint_rights->prepared_rights(),
                                 *before.accesspoint_rights->prepared_rights())) {
        return std::nullopt;
    }
    if (changes.codes && !carry(codes_member, *now.user_codes, *before.user_codes)) return std::nullopt;
    if (changes.media && !carry(media_member, *now.user_media, *before.user_media)) return std::nullopt;
    return replaced;
}

// The table assembled anew from `previous`, assembled before it, when the
// inputs changed only such that datasets can be carried over; else nullopt.
std::optional<ControllerTable> assemble_changed_datasets(const ControllerTable& previous,
                                                         const std::shared_ptr<const AssemblyInputs>& inputs) {
    if (previous.empty()) return std::nullopt;
    const std::shared_ptr<const AssemblyInputs>& before = previous.front().dataset.inputs();
    if (before == nullptr) return std::nullopt;
    const std::optional<Changes> changes = carried_changes(*before, *inputs);
    if (!changes) return std::nullopt;
    std::vector<std::optional<std::vector<ControllerDataset::Replaced>>> carried(previous.size());
    std::vector<bool> changed(previous.size(), false);
    for (std::size_t index = 0; index < previous.size(); ++index) {
        const ControllerDataset& dataset = previous[index].dataset;
        if (dataset.inputs() != before) return std::nullopt;
        carried[index] = carried_members(dataset, *before, *inputs, *changes);
        changed[index] = !carried[index];
    }
    ControllerTable table = Assembly(inputs).run(&changed);
    // The same access points and property values give the same hosts in the same order.
    if (table.size() != previous.size()) return std::nullopt;
    for (std::size_t index = 0; index < table.size(); ++index) {
        if (table[index].host != previous[index].host) return std::nullopt;
        if (!changed[index]) {
            table[index].dataset = previous[index].dataset.carried_over(inputs, std::move(*carried[index]));
        }
    }
    return table;
}

}  // namespace

json::object combine_properties(const json::object& property_types, const json::object& user_group_properties,
                                const json::object& accesspoint_properties,
                                const json::object& authpoint_properties) {
    log::debug("combine_properties");
    json::object properties;
    properties.reserve(5);
    properties.emplace("property_types", property_types);
    properties.emplace("user_properties", user_group_properties.at("user_properties"));
    properties.emplace("group_properties", user_group_properties.at("group_properties"));
    properties.emplace("accesspoint_properties", accesspoint_properties);
    properties.emplace("authpoint_properties", authpoint_properties);
    return properties;
}

ControllerTable combine_controllers(Records accesspoints, Records accesspoint_authpoints,
                                    GroupedRecords accesspoint_rights,
                                    Records time_profiles, Records holidays, SharedUsersGroups users_groups,
                                    GroupedRecords user_codes, GroupedRecords user_media, Records properties,
                                    const ControllerTable* previous) {
    log::debug("combine_controllers");
    auto inputs = std::make_shared<const AssemblyInputs>(
        AssemblyInputs{std::move(accesspoints), std::move(accesspoint_authpoints), std::move(accesspoint_rights),
                       std::move(time_profiles), std::move(holidays), std::move(users_groups),
                       std::move(user_codes), std::move(user_media), std::move(properties)});
    if (previous != nullptr) {
        if (std::optional<ControllerTable> table = assemble_changed_datasets(*previous, inputs)) {
            return std::move(*table);
        }
    }
    return Assembly(std::move(inputs)).run();
}

}  // namespace quarnsync
