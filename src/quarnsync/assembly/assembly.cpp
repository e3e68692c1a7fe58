#include "quarnsync/assembly/assembly.hpp"

#include "quarnsync/assembly/dataset_plans.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/preparations/grouped_entries.hpp"
#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/json_values.hpp"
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
            for (std::size_t place = 0; place < _entries.size(); ++place) {
                _index->emplace(_entries[place].key(), place);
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

    // The entries, with no room to spare: the dataset keeps them.
    std::vector<Entry> release() && {
        _index.reset();
        _entries.shrink_to_fit();
        return std::move(_entries);
    }

private:
    std::vector<Entry> _entries;
    std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> _index;
};

// A member found by position while it is built: the positions of its
// records alone, in the order of Member. The dataset keeps no entries of
// these, and neither does the member: where two records may share a key,
// the keys are read from the records the positions name.
class PlacedMember {
public:
    // Records of `positions`, each the entry `entry_at(position)`; `unique`
    // when none of their keys can be in the member yet.
    template <class EntryAt>
    void merge(std::span<const std::uint32_t> positions, bool unique, EntryAt entry_at) {
        if (!_index && (unique || _positions.empty())) {
            _positions.insert(_positions.end(), positions.begin(), positions.end());
            return;
        }
        if (!_index) {
            _index = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
            _index->reserve(_positions.size() + positions.size());
            for (std::size_t place = 0; place < _positions.size(); ++place) {
                _index->emplace(entry_at(_positions[place]).key(), place);
            }
        }
        for (const std::uint32_t position : positions) {
            const auto [found, added] = _index->try_emplace(entry_at(position).key(), _positions.size());
            if (added) {
                _positions.push_back(position);
            } else {
                _positions[found->second] = position;
            }
        }
    }

    void reserve(std::size_t size) { _positions.reserve(size); }
    const std::vector<std::uint32_t>& positions() const { return _positions; }

    // The positions, with no room to spare: the dataset keeps them.
    std::vector<std::uint32_t> release() && {
        _index.reset();
        _positions.shrink_to_fit();
        return std::move(_positions);
    }

private:
    std::vector<std::uint32_t> _positions;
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

// What a user brings into every dataset that holds it, looked up once per
// assembly: a user of a group right is in many datasets. Codes and media
// by their places among the views of their groupings.
struct UserRecords {
    std::span<const std::uint32_t> codes;
    std::span<const std::uint32_t> media;
    std::vector<Entry> values;
};

// The records of the users, each kept from the first dataset filled in with
// it to the last: the datasets that hold a user are counted before any is
// filled in, and the slot of a user done with is used again. Where users
// stand in one or two datasets each, few are kept at a time.
class KeptUserRecords {
public:
    explicit KeptUserRecords(std::size_t users = 0) : _uses(users, 0), _slots(users, none), _records(users) {}

    // One more dataset holds the user; true for the first.
    bool use(std::uint32_t user) { return _uses[user]++ == 0; }

    // The user's records, made by `make` unless kept.
    template <class Make>
    const UserRecords& get(std::uint32_t user, Make make) {
        std::uint32_t& slot = _slots[user];
        if (slot == none) {
            if (_free.empty()) {
                slot = _made++;
            } else {
                slot = _free.back();
                _free.pop_back();
            }
            _records[slot] = make();
        }
        return _records[slot];
    }

    // A dataset that holds the user is filled in; after the last, its records go.
    void done(std::uint32_t user) {
        if (--_uses[user] != 0) return;
        std::uint32_t& slot = _slots[user];
        _records[slot] = UserRecords();
        _free.push_back(slot);
        slot = none;
    }

private:
    static constexpr std::uint32_t none = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> _uses;
    std::vector<std::uint32_t> _slots;
    std::vector<std::uint32_t> _free;
    std::uint32_t _made = 0;
    PagedSlots<UserRecords> _records;
};

// The dataset of one host while it is being built.
struct DatasetParts {
    explicit DatasetParts(ControllerHost dataset_host) : host(std::move(dataset_host)) {}

    ControllerHost host;
    std::size_t accesspoint_count = 0;
    Member accesspoints;
    Member authpoints;
    PlacedMember rights;
    Member timeprofiles;
    Member holidays;
    // Each user and group once, in the order they are chosen.
    std::vector<std::uint32_t> users;
    std::vector<std::uint32_t> groups;
    PlacedMember codes;
    PlacedMember media;
    Member properties;
    Member userproperties;
    Member groupproperties;
    Member accesspointproperties;
    Member authpointproperties;

    // The dataset over `inputs`: the members found by position (see
    // ControllerDataset::placed) by their positions, the others by entries.
    ControllerDataset to_dataset(std::shared_ptr<const ControllerDataset::Inputs> inputs) && {
        ControllerDataset::Members entries;
        ControllerDataset::Positions positions;
        const auto list = [&entries](std::string_view name, Member& member) {
            entries[ControllerDataset::index_of(name)] = std::move(member).release();
        };
        list("accesspoints", accesspoints);
        list("authpoints", authpoints);
        list("timeprofiles", timeprofiles);
        list("holidays", holidays);
        list("properties", properties);
        list("userproperties", userproperties);
        list("groupproperties", groupproperties);
        list("accesspointproperties", accesspointproperties);
        list("authpointproperties", authpointproperties);
        positions[ControllerDataset::RIGHTS] = std::move(rights).release();
        positions[ControllerDataset::USERS] = std::move(users);
        positions[ControllerDataset::GROUPS] = std::move(groups);
        positions[ControllerDataset::CODES] = std::move(codes).release();
        positions[ControllerDataset::MEDIA] = std::move(media).release();
        return ControllerDataset(std::move(inputs), std::move(entries), std::move(positions));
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
    // With `hosts`, only the datasets of the hosts at the places marked there.
    explicit Assembly(std::shared_ptr<const ControllerDataset::Inputs> inputs,
                      const std::vector<bool>* hosts = nullptr)
        : _selected(hosts),
          _inputs(std::move(inputs)),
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

    ControllerTable run() {
        find_host_property_type();
        for (const auto& entry : _accesspoints) {
            const json::object& accesspoint = entry.value().as_object();
            const auto* function_name = accesspoint.if_contains("functionName");
            if (function_name != nullptr && function_name->is_string() && function_name->get_string() == "Controller") {
                add_controller(entry);
            }
        }
        // Every dataset's users and groups first, so that the records of a
        // user go once the last dataset that holds it is filled in.
        _user_stamps.assign(_users.size(), 0);
        _group_stamps.assign(_groups.size(), 0);
        _user_records = KeptUserRecords(_users.size());
        for (std::size_t index = 0; index < _parts.size(); ++index) {
            if (selected(index)) choose(_parts[index], static_cast<std::uint32_t>(index + 1));
        }
        _user_stamps = std::vector<std::uint32_t>();
        _group_stamps = std::vector<std::uint32_t>();
        ControllerTable table;
        table.reserve(_parts.size());
        for (std::size_t index = 0; index < _parts.size(); ++index) {
            DatasetParts& parts = _parts[index];
            if (!selected(index)) {
                table.push_back(ControllerEntry{std::move(parts.host), ControllerDataset()});
                continue;
            }
            fill_in(parts);
            ControllerHost host = std::move(parts.host);
            table.push_back(ControllerEntry{std::move(host), std::move(parts).to_dataset(_inputs)});
        }
        // What only the building needed goes before the datasets are put together.
        _user_records = KeptUserRecords();
        _parts = std::vector<DatasetParts>();
        std::vector<ControllerHost*> hosts;
        std::vector<ControllerDataset*> datasets;
        hosts.reserve(table.size());
        datasets.reserve(table.size());
        for (ControllerEntry& entry : table) {
            hosts.push_back(&entry.host);
            datasets.push_back(&entry.dataset);
        }
        ControllerHost::keep_together(hosts);
        // Only a whole table: the block of a few datasets planned again would
        // stay while any of them is carried on, however often the others are
        // planned again after it.
        if (_selected == nullptr) ControllerDataset::keep_together(datasets);
        return table;
    }

private:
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

    bool selected(std::size_t position) const {
        return _selected == nullptr || (position < _selected->size() && (*_selected)[position]);
    }

    // The parts of the host's dataset, and its place in the table.
    std::pair<DatasetParts*, std::size_t> parts_for(const ControllerHost& host) {
        const std::size_t position = _hosts.find(host);
        if (position != HostIndex::missing) {
            return {&_parts[position], position};
        }
        _hosts.add(host, _parts.size());
        DatasetParts& parts = _parts.emplace_back(host);
        if (!selected(_parts.size() - 1)) return {&parts, _parts.size() - 1};
        parts.properties.merge(_property_types, true);
        // Every dataset holds all holidays; merging them again for a second
        // access point of the same host would change nothing.
        parts.holidays.merge(_holidays, true);
        return {&parts, _parts.size() - 1};
    }

    void add_controller(const json::key_value_pair& entry) {
        const json::object& accesspoint = entry.value().as_object();
        const std::string id = id_of(accesspoint, accesspoints_model);
        const json::object& own_values = group_of(_accesspoint_properties, id);
        const auto [found, position] = parts_for(host_of(own_values, id));
        if (!selected(position)) return;
        DatasetParts& parts = *found;

        // Records of the inner maps of one grouped map may meet in a member
        // only when a host has several access points, or when two inner maps
        // share keys.
        const bool first = parts.accesspoint_count++ == 0;
        parts.accesspoints.put(&entry);
        const json::object& authpoints = group_of(_accesspoint_authpoints, id);
        parts.authpoints.merge(authpoints, first);
        parts.rights.merge(_accesspoint_rights.group(id), first,
                           [this](std::uint32_t position) { return _accesspoint_rights.entry(position); });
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

    // Adds the time profiles, users and groups the rights name, each once and
    // in the order they are met, with the property values of the groups.
    void choose(DatasetParts& parts, std::uint32_t stamp) {
        _chosen_users.clear();
        _chosen_groups.clear();
        _chosen_profiles.clear();
        static constexpr std::string_view right_fields[] = {"timeProfileId", "userId", "groupId"};
        const json::value* fields[3];
        // Rights prepared with these users and groups know their owners by position.
        const PreparedRights* prepared = &_accesspoint_rights.rights();
        if (prepared->users_groups() != &_users_groups) prepared = nullptr;
        for (const std::uint32_t position : parts.rights.positions()) {
            const Entry right = _accesspoint_rights.entry(position);
            const PreparedRights::Owner* owner = prepared != nullptr ? &prepared->right(position).owner : nullptr;
            if (owner != nullptr) {
                add_time_profile(parts, right, right.field("timeProfileId"));
                if (owner->kind == PreparedRights::Owner::Kind::user) {
                    choose_user(owner->position, stamp);
                    const std::size_t group = _users_groups.group_of_user(owner->position);
                    if (group != RecordList::npos) choose_group(parts, static_cast<std::uint32_t>(group), stamp);
                } else {
                    choose_group(parts, owner->position, stamp);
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
                    if (found != RecordList::npos) choose_group(parts, static_cast<std::uint32_t>(found), stamp);
                }
            }
        }
        parts.users.assign(_chosen_users.begin(), _chosen_users.end());
        parts.groups.assign(_chosen_groups.begin(), _chosen_groups.end());
        // The property values of a user are read when the user is first
        // chosen, so that a fault among them fails the assembly in the order
        // of the datasets, as it would with each dataset filled in at once.
        for (const std::uint32_t position : _chosen_users) {
            if (_user_records.use(position)) check_values(position);
        }
    }

    // Adds the codes, media and property values of the dataset's users.
    void fill_in(DatasetParts& parts) {
        const bool unique_codes = !_user_codes.shares_keys();
        const bool unique_media = !_user_media.shares_keys();
        const bool unique_user_values = !shares_keys(_user_properties);
        std::size_t code_count = 0;
        std::size_t medium_count = 0;
        for (const std::uint32_t position : parts.users) {
            const UserRecords& user = kept_user_records(position);
            code_count += user.codes.size();
            medium_count += user.media.size();
        }
        parts.codes.reserve(code_count);
        parts.media.reserve(medium_count);
        for (const std::uint32_t position : parts.users) {
            const UserRecords& user = kept_user_records(position);
            parts.codes.merge(user.codes, unique_codes,
                              [this](std::uint32_t code) { return _user_codes.view_entry(code); });
            parts.media.merge(user.media, unique_media,
                              [this](std::uint32_t medium) { return _user_media.view_entry(medium); });
            put_all(parts.userproperties, user.values, unique_user_values);
        }
        for (const std::uint32_t position : parts.users) _user_records.done(position);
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

    UserRecords user_records(std::uint32_t position) const {
        const std::string_view key = _users.key(position);
        return UserRecords{_user_codes.group(key), _user_media.group(key),
                           controller_values(group_of(_user_properties, key), user_data_model)};
    }

    // Reads the user's property values as user_records() does, for their faults alone.
    void check_values(std::uint32_t position) const {
        for (const auto& entry : group_of(_user_properties, _users.key(position))) {
            is_controller_property(entry.value().as_object(), user_data_model);
        }
    }

    const UserRecords& kept_user_records(std::uint32_t position) {
        return _user_records.get(position, [this, position] { return user_records(position); });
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

    // A group brings its controller property values along when chosen: most
    // groups stand in one dataset, so nothing of them is kept for the next.
    void choose_group(DatasetParts& parts, std::uint32_t position, std::uint32_t stamp) {
        std::uint32_t& mark = _group_stamps[position];
        // A group chosen before has brought in its members already.
        if (mark == stamp) {
            return;
        }
        const Entry entry = _groups.at(position);
        require_id(entry);
        const std::span<const std::uint32_t> members = _users_groups.member_users(position);
        put_all(parts.groupproperties, controller_values(group_of(_group_properties, entry.key()), user_data_model),
                !shares_keys(_group_properties));
        mark = stamp;
        _chosen_groups.push_back(position);
        for (const std::uint32_t member : members) {
            choose_user(member, stamp);
        }
    }

    const std::vector<bool>* _selected;
    std::shared_ptr<const ControllerDataset::Inputs> _inputs;
    const json::object& _accesspoints;
    const json::object& _accesspoint_authpoints;
    const AccesspointRights& _accesspoint_rights;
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

    std::string _host_type;
    bool _has_host_type = false;
    HostIndex _hosts;
    std::vector<DatasetParts> _parts;
    std::vector<std::uint32_t> _user_stamps;
    std::vector<std::uint32_t> _group_stamps;
    std::vector<bool> _chosen_profiles;
    std::vector<std::uint32_t> _chosen_users;
    std::vector<std::uint32_t> _chosen_groups;
    KeptUserRecords _user_records;
    std::unordered_map<const GroupedRecordMap*, bool> _shared_keys;
};

}  // namespace

json::object combine_properties(const json::object& property_types, json::object user_group_properties,
                                json::object accesspoint_properties, json::object authpoint_properties) {
    log::debug("combine_properties");
    json::object properties(user_group_properties.storage());
    properties.reserve(5);
    properties.emplace("property_types", property_types);
    properties.emplace("user_properties", std::move(user_group_properties.at("user_properties")));
    properties.emplace("group_properties", std::move(user_group_properties.at("group_properties")));
    properties.emplace("accesspoint_properties", std::move(accesspoint_properties));
    properties.emplace("authpoint_properties", std::move(authpoint_properties));
    return properties;
}

ControllerTable combine_controllers(Records accesspoints, Records accesspoint_authpoints,
                                    GroupedRights accesspoint_rights,
                                    Records time_profiles, Records holidays, SharedUsersGroups users_groups,
                                    GroupedRecords user_codes, GroupedRecords user_media, Records properties,
                                    DatasetPlans* plans) {
    log::debug("combine_controllers");
    auto inputs = std::make_shared<const ControllerDataset::Inputs>(
        ControllerDataset::Inputs{std::move(accesspoints), std::move(accesspoint_authpoints), std::move(accesspoint_rights),
                       std::move(time_profiles), std::move(holidays), std::move(users_groups),
                       std::move(user_codes), std::move(user_media), std::move(properties)});
    if (plans != nullptr) return plans->assemble(std::move(inputs));
    return assemble_datasets(std::move(inputs));
}



ControllerTable assemble_datasets(std::shared_ptr<const ControllerDataset::Inputs> inputs,
                                  const std::vector<bool>* hosts) {
    return Assembly(std::move(inputs), hosts).run();
}

}  // namespace quarnsync
