#include "quarnsync/delivery/controller_properties.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "quarnsync/log.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/server/management_server.hpp"
#include "quarnsync/server/version.hpp"

#include <boost/json/array.hpp>

#include <array>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

const json::array* array_member(const json::object& object, std::string_view key) {
    const json::value* member = object.if_contains(key);
    return member != nullptr && member->is_array() ? &member->get_array() : nullptr;
}

const json::object* object_member(const json::object& object, std::string_view key) {
    const json::value* member = object.if_contains(key);
    return member != nullptr && member->is_object() ? &member->get_object() : nullptr;
}

bool label_is(const json::value& label, std::string_view expected) {
    return label.is_string() && label.get_string() == expected;
}

json::value member_or_null(const json::object& object, std::string_view key) {
    const json::value* member = object.if_contains(key);
    return member != nullptr ? *member : json::value();
}

json::value find_property_value(const json::object& controller, std::string_view records_key,
                                const json::value& base_id, const json::value& property_id) {
    const json::object* records = object_member(controller, records_key);
    if (records == nullptr) return nullptr;
    for (const auto& [record_id, record] : *records) {
        if (!record.is_object()) continue;
        const json::object& fields = record.get_object();
        if (member_or_null(fields, "propertyId") == property_id && member_or_null(fields, "baseId") == base_id) {
            return member_or_null(fields, "value");
        }
    }
    return nullptr;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> labels;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) labels.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return labels;
}

// How a definition is created: the operation of its property class.
enum class Owner { user, access_point, auth_point };

struct ControllerDefinition {
    std::string_view path;
    Owner owner;
    Property::Changeability changeable;
    bool hidden;
};

constexpr auto metadata_fixed = Property::Changeability::MetadataUnchangeable;
constexpr auto value_changeable = Property::Changeability::ValueChangable | metadata_fixed;

constexpr std::string_view password_path = "/Properties/Controller/Password";

// In creation order: the folder before its members.
constexpr std::array<ControllerDefinition, 6> controller_definitions{{
    {"/Properties/Controller", Owner::user, metadata_fixed, false},
    {"/Properties/Controller/ID", Owner::access_point, metadata_fixed, false},
    {"/Properties/Controller/AOHash", Owner::access_point, metadata_fixed, true},
    {"/Properties/Controller/Host", Owner::access_point, value_changeable, false},
    {password_path, Owner::access_point, value_changeable, false},
    {"/Properties/Controller/AOID", Owner::auth_point, metadata_fixed, true},
}};

json::object spec_object(const ControllerDefinition& definition) {
    json::object spec;
    // The folder holds no value of its own.
    spec["value"] = definition.owner == Owner::user ? json::value() : json::value("");
    spec["changeable"] = to_int(definition.changeable);
    if (definition.hidden) spec["hidden"] = true;
    return spec;
}

json::value create_definition(const ManagementServer& server, const ControllerDefinition& definition) {
    json::object spec = spec_object(definition);
    switch (definition.owner) {
    case Owner::user: return server.setUserProperty(definition.path, std::move(spec), "0");
    case Owner::access_point: return server.setAccessPointProperty(definition.path, std::move(spec), "0");
    case Owner::auth_point: return server.setAuthorizationPointProperty(definition.path, std::move(spec), "0");
    }
    return nullptr;
}

const json::object* first_node_labelled(const json::array& nodes, std::string_view label) {
    for (const auto& node : nodes) {
        if (node.is_object() && label_is(member_or_null(node.get_object(), "label"), label)) {
            return &node.get_object();
        }
    }
    return nullptr;
}

// The server creates definitions with a type derived from their default
// value; the controller password must be a password-typed property.
void make_password_typed(const ManagementServer& server) {
    const json::value tree = server.getCustomProperties();
    if (!tree.is_array()) return;
    const json::object* controller = first_node_labelled(tree.get_array(), "Controller");
    if (controller == nullptr) return;
    const json::array* children = array_member(*controller, "nodes");
    if (children == nullptr) return;
    const json::object* password = first_node_labelled(*children, "Password");
    if (password == nullptr) return;
    server.setModel("CustomProperties",
                    {{"id", member_or_null(*password, "id")}, {"propertyType", to_int(Property::Type::password)}});
}

constexpr std::string_view required_version = "1.11.1";
// Development builds report "git" followed by their build date.
constexpr std::string_view development_prefix = "git";
constexpr std::string_view required_development_version = "20170920";

}  // namespace

json::value get_quarn_property_id(const json::object& controller, std::string_view name) {
    const json::object* properties = object_member(controller, "properties");
    if (properties == nullptr) return nullptr;
    for (const auto& [id, definition] : *properties) {
        if (!definition.is_object()) continue;
        const json::array* path = array_member(definition.get_object(), "path");
        if (path == nullptr || path->size() < 3) continue;
        if (label_is((*path)[1], "Controller") && label_is((*path)[2], name)) {
            return member_or_null(definition.get_object(), "id");
        }
    }
    return nullptr;
}

json::value get_accesspoint_property(const json::object& controller, const json::value& accesspoint_id,
                                     const json::value& property_id) {
    return find_property_value(controller, "accesspointproperties", accesspoint_id, property_id);
}

json::value get_authpoint_property(const json::object& controller, const json::value& authpoint_id,
                                   const json::value& property_id) {
    return find_property_value(controller, "authpointproperties", authpoint_id, property_id);
}

json::object get_property_by_absolute_path(const json::object& properties, const std::vector<std::string>& path) {
    for (const auto& [id, definition] : properties) {
        if (!definition.is_object()) continue;
        const json::array* labels = array_member(definition.get_object(), "path");
        const std::size_t size = labels == nullptr ? 0 : labels->size();
        if (size != path.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < size && same; ++i) same = label_is((*labels)[i], path[i]);
        if (same) return definition.get_object();
    }
    return {};
}

json::object get_property_by_absolute_path(const json::object& properties, std::string_view path) {
    return get_property_by_absolute_path(properties, split_path(path));
}

bool Updater::check_properties(const json::object& properties) {
    log::debug("check_properties");
    bool changed = false;
    for (const ControllerDefinition& definition : controller_definitions) {
        // Every look-up sees the map as it came; what this pass creates shows
        // up with the next dataset.
        if (!get_property_by_absolute_path(properties, definition.path).empty()) continue;
        changed = is_set(create_definition(_rpc, definition)) || changed;
        if (definition.path == password_path) make_password_typed(_rpc);
    }
    return changed;
}

void Updater::check_version() {
    const json::value info = _rpc.getSystemInfo();
    _systeminfo = info.is_object() ? info.get_object() : json::object();
    const json::value* reported = _systeminfo.if_contains("softwareVersion");
    if (reported == nullptr) {
        throw ServerVersionError("The server's system information holds no softwareVersion");
    }
    if (!reported->is_string()) {
        throw ServerVersionError("The server's softwareVersion is no text: " + log::str(*reported));
    }
    const std::string version(reported->get_string());
    log::debug("Software version: %s", version);

    std::string_view current = version;
    std::string_view required = required_version;
    if (current.starts_with(development_prefix)) {
        current.remove_prefix(development_prefix.size());
        required = required_development_version;
    }
    if (parse_version(current) < parse_version(required)) {
        _rpc.logEvent("Software is too old: $version", {{"version", version}}, Log::Level::warning,
                      Log::Source::unknown, "0", Log::Flags::dismissible);
        throw ServerVersionError("Software is too old: " + version);
    }
}

}  // namespace quarnsync
