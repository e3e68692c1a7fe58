/*
 * Cuts the site-wide record maps into one dataset per controller host. combine_properties bundles
 * the five property maps into the object that combine_controllers takes as its last argument, and
 * combine_controllers runs one Assembly over the inputs. Its first pass goes through the
 * controller access points, finds the host of each and gathers the access point, its authorization
 * points, rights and property values in the DatasetParts of that host. A second pass follows the
 * gathered rights to the time profiles, users and groups they name, and from those to codes, media
 * and property values. The finished parts become the table in the order the hosts were first met.
 */
#include "quarnsync/assembly.hpp"

#include "quarnsync/data_error.hpp"
#include "quarnsync/log.hpp"
#include "quarnsync/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/storage_ptr.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

// These names only label failures: they tell a DataError which model the offending record belongs
// to.
constexpr std::string_view accesspoints_model = "AccessPoints";
constexpr std::string_view authpoints_model = "AuthorizationPoints";
constexpr std::string_view rights_model = "Rights";
// Stands for users and groups alike, as choose_user and choose_group both report under it.
constexpr std::string_view users_model = "UsersGroups";
constexpr std::string_view property_types_model = "Properties";
// Also used for the property values of groups, which complete() filters under this name.
constexpr std::string_view user_data_model = "UserPropertyData";
constexpr std::string_view accesspoint_data_model = "AccessPointPropertyData";
constexpr std::string_view authpoint_data_model = "AuthPointPropertyData";

// Has static lifetime because group_of returns a reference to it and ChosenUser keeps such
// addresses while a dataset is being completed.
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
    // A value that is no identifier still has to be shown in a message, so it falls back to its
    // JSON form, for example null without quotes.
    const IdText id(value);
    return id.is_identifier() ? fmt::format("'{}'", id.text()) : json::serialize(value);
}

// Adds every entry of `source` to `target`, replacing entries with the same key.
void append(json::object& target, const json::object& source) {
    for (const auto& entry : source) {
        // The copy is made in the target's storage, so records land in the arena of the dataset.
        // An existing key keeps its place in the order and only its value changes.
        target.insert_or_assign(entry.key(), entry.value());
    }
}

// As append; an empty target takes a copy of the whole map in one step.
void merge(json::object& target, const json::object& source) {
    // The usual case is the first access point of a host. If it brings 40 rights, they are copied
    // as one map; a second access point with 5 rights then goes through append, where a right that
    // is already there is replaced instead of doubled.
    if (target.empty()) {
        // Assignment leaves the target with its own storage, so the copy still goes to the arena.
        target = source;
        return;
    }
    append(target, source);
}

// The dataset of one host while it is being built; the entries become the
// fourteen members of the dataset at the end.
//
// A dataset is built once and then only read, compared and dropped, so all of
// it lives in one arena of its own: copying the records costs no allocation
// each, and dropping the dataset frees the arena at once. The arena lives as
// long as anything of the dataset (copies made from it allocate there too).
struct DatasetParts {
    // Members are initialised in the order of their declaration, not of this list. `storage`
    // therefore has to stay declared before the maps that are constructed from it.
    explicit DatasetParts(json::value dataset_host)
        : host(std::move(dataset_host)),
          storage(json::make_shared_resource<json::monotonic_resource>()),
          accesspoints(storage),
          authpoints(storage),
          rights(storage),
          timeprofiles(storage),
          holidays(storage),
          users(storage),
          groups(storage),
          codes(storage),
          media(storage),
          properties(storage),
          userproperties(storage),
          groupproperties(storage),
          accesspointproperties(storage),
          authpointproperties(storage) {}

    // Not constructed with `storage`: run() hands it to the table beside the dataset, not inside
    // it.
    json::value host;
    json::storage_ptr storage;
    json::object accesspoints;
    json::object authpoints;
    json::object rights;
    json::object timeprofiles;
    json::object holidays;
    json::object users;
    json::object groups;
    json::object codes;
    json::object media;
    json::object properties;
    json::object userproperties;
    json::object groupproperties;
    json::object accesspointproperties;
    json::object authpointproperties;

    // Callable only on an rvalue because it empties the maps. The `host` is left alone, and run()
    // takes it separately.
    json::object to_dataset() && {
        // Shares the storage of the maps, which lets each move below take over a map's contents.
        // With another storage the moves would turn into deep copies.
        json::object dataset(storage);
        // A monotonic arena does not reuse memory given back to it, so growing step by step would
        // leave the outgrown tables behind until the dataset is dropped. Keep the number equal to
        // the entries added below.
        dataset.reserve(14);
        dataset.emplace("accesspoints", std::move(accesspoints));
        dataset.emplace("authpoints", std::move(authpoints));
        dataset.emplace("rights", std::move(rights));
        dataset.emplace("timeprofiles", std::move(timeprofiles));
        dataset.emplace("holidays", std::move(holidays));
        dataset.emplace("users", std::move(users));
        dataset.emplace("groups", std::move(groups));
        dataset.emplace("codes", std::move(codes));
        dataset.emplace("media", std::move(media));
        dataset.emplace("properties", std::move(properties));
        dataset.emplace("userproperties", std::move(userproperties));
        dataset.emplace("groupproperties", std::move(groupproperties));
        dataset.emplace("accesspointproperties", std::move(accesspointproperties));
        dataset.emplace("authpointproperties", std::move(authpointproperties));
        return dataset;
    }
};

// Looks datasets up by host. Hosts are JSON values (normally text, null
// without a host value); two hosts share a dataset when they are equal values.
class HostIndex {
public:
    // The position of the host's dataset, or `missing`.
    static constexpr std::size_t missing = static_cast<std::size_t>(-1);

    std::size_t find(const json::value& host) const {
        const auto found = _positions.find(key_of(host));
        return found == _positions.end() ? missing : found->second;
    }
    // An emplace does not overwrite, so the first position stored for a host stays. parts_for adds
    // a host only after find() has returned `missing`.
    void add(const json::value& host, std::size_t position) { _positions.emplace(key_of(host), position); }

private:
    // The prefix keeps texts apart from other values whose JSON looks the same: the text "null"
    // gives "snull", while the null of an access point without a host gives "vnull". Without it
    // the two would share a dataset.
    static std::string key_of(const json::value& host) {
        if (const auto* text = host.if_string()) {
            std::string key("s");
            key.append(text->data(), text->size());
            return key;
        }
        return "v" + json::serialize(host);
    }

    std::unordered_map<std::string, std::size_t> _positions;
};

// Carries the working state of one assembly. It refers to the input maps without copying them, so
// they must outlive it and stay unchanged. An object serves a single run(): the parts are moved
// out at the end while `_hosts` still lists their positions.
class Assembly {
public:
    // Two arguments are containers of maps and are unpacked here: `users_groups` into two maps and
    // `properties` into five. A missing or mistyped entry throws at this point, before any dataset
    // is begun.
    Assembly(const json::object& accesspoints, const json::object& accesspoint_authpoints,
             const json::object& accesspoint_rights, const json::object& time_profiles,
             const json::object& holidays, const json::object& users_groups, const json::object& user_codes,
             const json::object& user_media, const json::object& properties)
        : _accesspoints(accesspoints),
          _accesspoint_authpoints(accesspoint_authpoints),
          _accesspoint_rights(accesspoint_rights),
          _time_profiles(time_profiles),
          _holidays(holidays),
          _users(users_groups.at("users").as_object()),
          _groups(users_groups.at("groups").as_object()),
          _user_codes(user_codes),
          _user_media(user_media),
          _property_types(properties.at("property_types").as_object()),
          _user_properties(properties.at("user_properties").as_object()),
          _group_properties(properties.at("group_properties").as_object()),
          _accesspoint_properties(properties.at("accesspoint_properties").as_object()),
          _authpoint_properties(properties.at("authpoint_properties").as_object()) {}

    // Gathers first and completes afterwards. A host may have several access points, and its users
    // and groups can be chosen only when the rights of the last one are in.
    ControllerTable run() {
        // Has to come before the loop, since host_of reads its result. Otherwise each controller
        // would get the null host and they would end up in one dataset.
        find_host_property_type();
        for (const auto& entry : _accesspoints) {
            const json::object& accesspoint = entry.value().as_object();
            const auto* function_name = accesspoint.if_contains("functionName");
            // An access point with a missing, non-text or different function name is passed over,
            // and its rights reach no dataset through it.
            if (function_name != nullptr && function_name->is_string() && function_name->get_string() == "Controller") {
                add_controller(accesspoint);
            }
        }
        // Zero means "not chosen yet"; it never clashes with a real stamp because these start at
        // 1.
        _user_stamps.assign(_users.size(), 0);
        _group_stamps.assign(_groups.size(), 0);
        ControllerTable table;
        table.reserve(_parts.size());
        for (std::size_t index = 0; index < _parts.size(); ++index) {
            DatasetParts& parts = _parts[index];
            // The dataset at index 0 gets stamp 1, the next one stamp 2, and so on. Marks left by
            // an earlier dataset thus differ from the current stamp, and the stamp vectors need no
            // clearing between datasets.
            complete(parts, static_cast<std::uint32_t>(index + 1));
            json::value host = std::move(parts.host);
            table.push_back(ControllerEntry{std::move(host), std::move(parts).to_dataset()});
        }
        return table;
    }

private:
    // Takes the first property type whose path has "Controller" second and "Host" third. The first
    // label is not looked at and longer paths match too. If there is no such type,
    // `_has_host_type` stays false and host_of answers null for each access point.
    void find_host_property_type() {
        for (const auto& entry : _property_types) {
            const json::object& type = entry.value().as_object();
            const auto* path = type.if_contains("path");
            const auto* labels = path == nullptr ? nullptr : path->if_array();
            // The size test must stay in front, as the two index accesses after it rely on at
            // least three labels.
            if (labels != nullptr && labels->size() >= 3 && (*labels)[1] == "Controller" &&
                (*labels)[2] == "Host") {
                _host_type = id_of(type, property_types_model);
                _has_host_type = true;
                return;
            }
        }
    }

    // A property counts as a controller property when its id is a key of `_property_types`. A
    // `propertyId` that is no identifier gives false, so such a record is left out without a
    // failure.
    bool is_controller_property(const json::object& record, std::string_view model) const {
        const IdText property(required_field(record, "propertyId", model));
        return property.is_identifier() && _property_types.contains(property.text());
    }

    // Adds the records of `values` whose property is a controller property type.
    void merge_controller_properties(json::object& target, const json::object& values, std::string_view model) const {
        for (const auto& entry : values) {
            if (is_controller_property(entry.value().as_object(), model)) {
                target.insert_or_assign(entry.key(), entry.value());
            }
        }
    }

    // Finds the host among the property values of one access point: the first record that has the
    // host property type and whose `baseId` is this access point. That record decides even if it
    // carries no "value", in which case the host is null. Null also results when no record fits.
    json::value host_of(const json::object& own_values, std::string_view accesspoint_id) const {
        if (!_has_host_type) {
            return nullptr;
        }
        for (const auto& entry : own_values) {
            const json::object& record = entry.value().as_object();
            // Runs for each record reached, before it is known whether the record concerns the
            // host at all.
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
                // The value is passed on as it is, text or not; HostIndex can tell the kinds
                // apart.
                return value == nullptr ? json::value(nullptr) : *value;
            }
        }
        return nullptr;
    }

    // Returns the dataset under construction for `host`, starting one if the host is new. The
    // reference holds only until the next new host, because adding to `_parts` may move its
    // elements.
    DatasetParts& parts_for(const json::value& host) {
        const std::size_t position = _hosts.find(host);
        if (position != HostIndex::missing) {
            return _parts[position];
        }
        // The size before the insertion is the index the new element will get: with two datasets
        // present, the third is registered as 2.
        _hosts.add(host, _parts.size());
        DatasetParts& parts = _parts.emplace_back(host);
        parts.properties = _property_types;
        // Every dataset holds all holidays; merging them again for a second
        // access point of the same host would change nothing.
        parts.holidays = _holidays;
        return parts;
    }

    // Adds one controller access point and what hangs directly on it. Users, groups and time
    // profiles wait for complete(), which reads them off the collected rights.
    void add_controller(const json::object& accesspoint) {
        const std::string id = id_of(accesspoint, accesspoints_model);
        const json::object& own_values = group_of(_accesspoint_properties, id);
        DatasetParts& parts = parts_for(host_of(own_values, id));

        // Keyed by the id in the record rather than by the key in the input map. The same id also
        // selects the groups of authorization points, rights and property values.
        parts.accesspoints.insert_or_assign(id, accesspoint);
        const json::object& authpoints = group_of(_accesspoint_authpoints, id);
        merge(parts.authpoints, authpoints);
        merge(parts.rights, group_of(_accesspoint_rights, id));
        merge_controller_properties(parts.accesspointproperties, own_values, accesspoint_data_model);
        // Goes through the authorization points of this access point, not those collected in
        // `parts`, so values brought in by earlier access points of the host are not merged again.
        for (const auto& entry : authpoints) {
            const std::string authpoint_id = id_of(entry.value().as_object(), authpoints_model);
            merge_controller_properties(parts.authpointproperties, group_of(_authpoint_properties, authpoint_id),
                                        authpoint_data_model);
        }
    }

    // Adds the time profiles, users and groups the rights name, then the
    // codes, media and property values of those users and groups. Users and
    // groups are chosen first, each once and in the order they are met, so
    // that every entry is sized once before its records are copied.
    void complete(DatasetParts& parts, std::uint32_t stamp) {
        // These lists are shared by all datasets of the run, so what the previous one chose has to
        // go first.
        _chosen_users.clear();
        _chosen_groups.clear();
        for (const auto& entry : parts.rights) {
            const json::object& right = entry.value().as_object();
            add_time_profile(parts, right);
            if (const auto* user = right.if_contains("userId")) {
                const IdText user_id(*user);
                if (user_id.is_identifier()) {
                    // A right naming an unknown user is tolerated and simply brings no user; the
                    // same holds for an unknown group below. An unknown time profile, by contrast,
                    // ends the assembly.
                    if (const auto found = _users.find(user_id.text()); found != _users.end()) {
                        choose_user(found, stamp);
                    }
                }
            }
            if (const auto* group = right.if_contains("groupId")) {
                const IdText group_id(*group);
                if (group_id.is_identifier()) {
                    if (const auto found = _groups.find(group_id.text()); found != _groups.end()) {
                        choose_group(found, stamp);
                    }
                }
            }
        }

        // The totals become the sizes reserved below. Two users with 2 and 3 codes reserve room
        // for 5. The property values are counted before filtering, so `value_count` is an upper
        // bound.
        std::size_t code_count = 0;
        std::size_t medium_count = 0;
        std::size_t value_count = 0;
        parts.users.reserve(_chosen_users.size());
        for (ChosenUser& user : _chosen_users) {
            parts.users.emplace(user.record->key(), user.record->value());
            // The three look-ups are remembered in the entry, so the copying loop below does not
            // repeat them. A user without records gets `empty_map`, never a null pointer.
            user.codes = &group_of(_user_codes, user.record->key());
            user.media = &group_of(_user_media, user.record->key());
            user.values = &group_of(_user_properties, user.record->key());
            code_count += user.codes->size();
            medium_count += user.media->size();
            value_count += user.values->size();
        }
        // Reserving must come before the copying loop: tables outgrown on the way would stay in
        // the arena for the life of the dataset.
        parts.codes.reserve(code_count);
        parts.media.reserve(medium_count);
        parts.userproperties.reserve(value_count);
        for (const ChosenUser& user : _chosen_users) {
            append(parts.codes, *user.codes);
            append(parts.media, *user.media);
            merge_controller_properties(parts.userproperties, *user.values, user_data_model);
        }

        parts.groups.reserve(_chosen_groups.size());
        for (const json::key_value_pair* group : _chosen_groups) {
            parts.groups.emplace(group->key(), group->value());
        }
        // Only the groups' own values are added here. Those of their members went into
        // `userproperties`, since choose_group put the members among the chosen users.
        for (const json::key_value_pair* group : _chosen_groups) {
            merge_controller_properties(parts.groupproperties, group_of(_group_properties, group->key()),
                                        user_data_model);
        }
    }

    // Copies the time profile of a right into the dataset. A profile id that is no identifier is
    // treated like one that names no profile: both throw.
    void add_time_profile(DatasetParts& parts, const json::object& right) const {
        const IdText profile_id(required_field(right, "timeProfileId", rights_model));
        const json::value* profile = profile_id.is_identifier() ? _time_profiles.if_contains(profile_id.text()) : nullptr;
        if (profile == nullptr) {
            throw DataError(rights_model, row_id_of(right), "timeProfileId",
                            fmt::format("field 'timeProfileId' names no time profile: {}",
                                        shown_id(right.at("timeProfileId"))));
        }
        // An emplace leaves an existing entry alone, so a profile named by many rights is copied
        // once.
        parts.timeprofiles.emplace(profile_id.text(), *profile);
    }

    // Stamps mark the users and groups already chosen for the dataset being
    // completed, by their position in the users and groups maps.
    void choose_user(json::object::const_iterator user, std::uint32_t stamp) {
        // The distance from begin() is the user's position, which is also its index in
        // `_user_stamps`. The iterator must therefore come from `_users` and must not be its end.
        std::uint32_t& mark = _user_stamps[static_cast<std::size_t>(user - _users.begin())];
        if (mark == stamp) {
            return;
        }
        // The result is not used; the call is there to require the "id" before the user is
        // accepted.
        required_field(user->value().as_object(), "id", users_model);
        mark = stamp;
        // Keeps the address of the entry in the input map, which stays valid because the inputs
        // are not changed during the run.
        _chosen_users.push_back(ChosenUser{&*user});
    }

    // Chooses a group and its member users, so a right for a group brings in people whom no right
    // names directly.
    void choose_group(json::object::const_iterator group, std::uint32_t stamp) {
        std::uint32_t& mark = _group_stamps[static_cast<std::size_t>(group - _groups.begin())];
        // A group chosen before has brought in its members already.
        if (mark == stamp) {
            return;
        }
        const json::object& record = group->value().as_object();
        required_field(record, "id", users_model);
        mark = stamp;
        _chosen_groups.push_back(&*group);
        const auto* members = record.if_contains("userIds");
        // A group without "userIds" is still part of the dataset; it just adds no users.
        if (members == nullptr) {
            return;
        }
        for (const auto& member : members->as_array()) {
            const IdText member_id(member);
            // A member that is no identifier is handled as an unknown user and throws below.
            // Unlike the user of a right, a member must exist.
            const auto user = member_id.is_identifier() ? _users.find(member_id.text()) : _users.end();
            if (user == _users.end()) {
                throw DataError(users_model, group->key(), "userIds",
                                fmt::format("field 'userIds' names no user: {}", shown_id(member)));
            }
            // A user reached twice is added once: if a right names user 7 and a group lists 7 and
            // 8, only 8 is new here.
            choose_user(user, stamp);
        }
    }

    // Points into the input maps and owns nothing. choose_user sets only `record`; the other
    // pointers are null until complete() fills them in its first loop over the users.
    struct ChosenUser {
        const json::key_value_pair* record = nullptr;
        const json::object* codes = nullptr;
        const json::object* media = nullptr;
        const json::object* values = nullptr;
    };

    // References to the caller's maps, or to maps nested in them; none of them is written to.
    const json::object& _accesspoints;
    const json::object& _accesspoint_authpoints;
    const json::object& _accesspoint_rights;
    const json::object& _time_profiles;
    const json::object& _holidays;
    const json::object& _users;
    const json::object& _groups;
    const json::object& _user_codes;
    const json::object& _user_media;
    const json::object& _property_types;
    const json::object& _user_properties;
    const json::object& _group_properties;
    const json::object& _accesspoint_properties;
    const json::object& _authpoint_properties;

    // Meaningful only while `_has_host_type` is true.
    std::string _host_type;
    bool _has_host_type = false;
    HostIndex _hosts;
    // `_hosts` stores indexes into this vector, so elements may be added at the end but not
    // removed or reordered.
    std::vector<DatasetParts> _parts;
    std::vector<std::uint32_t> _user_stamps;
    std::vector<std::uint32_t> _group_stamps;
    std::vector<ChosenUser> _chosen_users;
    std::vector<const json::key_value_pair*> _chosen_groups;
};

}  // namespace

// Copies the maps into one new object, so the result does not depend on the arguments afterwards.
// The keys must match those the Assembly constructor reads. A missing "user_properties" or
// "group_properties" in `user_group_properties` throws.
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

ControllerTable combine_controllers(const json::object& accesspoints, const json::object& accesspoint_authpoints,
                                    const json::object& accesspoint_rights, const json::object& time_profiles,
                                    const json::object& holidays, const json::object& users_groups,
                                    const json::object& user_codes, const json::object& user_media,
                                    const json::object& properties) {
    log::debug("combine_controllers");
    // The temporary lives until run() has returned. The table may outlast both it and the input
    // maps' contents being replaced, since its datasets hold copies of the records.
    return Assembly(accesspoints, accesspoint_authpoints, accesspoint_rights, time_profiles, holidays, users_groups,
                    user_codes, user_media, properties)
        .run();
}

}  // namespace quarnsync
