#include "quarnsync/delivery/property_definitions.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/answer_members.hpp"
#include "quarnsync/delivery/controller_properties.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/service/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The path of the definition that a controller's entry asks for. Its label
// names one definition below /Properties/Controller: a label that would
// reach elsewhere in the property tree, or names nothing, makes the answer
// invalid.
std::string requested_property_path(const json::value& entry) {
    const json::value* label = entry.get_object().if_contains("label");
    if (label == nullptr) throw ControllerAnswerError("Controller answer lacks \"label\" of a property definition");
    // A null label becomes the empty name and is refused below like an empty text.
    const std::string name = label->is_null() ? std::string() : log::str(*label);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw ControllerAnswerError(
            fmt::format("Controller answer: property label {} is not a plain name", json::serialize(*label)));
    }
    return "/Properties/Controller/" + name;
}

// How a definition is created: the operation of its property class.
enum class Owner { user, access_point, auth_point };

// One row of the table below; `owner` selects the server operation that creates the definition,
// and `hidden` is sent only when it is true.
struct ControllerDefinition {
    std::string_view path;
    Owner owner;
    Property::Changeability changeable;
    bool hidden;
};

constexpr auto metadata_fixed = Property::Changeability::MetadataUnchangeable;
constexpr auto value_changeable = Property::Changeability::ValueChangable | metadata_fixed;

// Named on its own because check_properties compares against it to find the definition that needs
// its type set.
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
    // Not reached for the three enumerators; the null would count as nothing created.
    return nullptr;
}

bool label_is(const json::value& label, std::string_view expected) {
    return label.is_string() && label.get_string() == expected;
}

// Searches only the given level and does not descend. The result points into `nodes`, which must
// outlive it.
const json::value* first_node_labelled(const json::value& nodes, std::string_view label) {
    if (!nodes.is_array()) return nullptr;
    for (const auto& node : nodes.get_array()) {
        if (node.is_object() && label_is(member_or_null(node, "label"), label)) return &node;
    }
    return nullptr;
}

// The server creates definitions with a type derived from their default
// value; the controller password must be a password-typed property.
void make_password_typed(const ManagementServer& server) {
    // The tree is fetched after the create call because the id of the new definition is needed and
    // is read from there. If either node is missing, the type stays as the server chose it.
    const json::value tree = server.getCustomProperties();
    const json::value* controller = first_node_labelled(tree, "Controller");
    if (controller == nullptr) return;
    const json::value* password = first_node_labelled(member_or_null(*controller, "nodes"), "Password");
    if (password == nullptr) return;
    server.setCustomProperty(
        {{"id", member_or_null(*password, "id")}, {"propertyType", to_int(Property::Type::password)}});
}

}  // namespace

PropertyDefinitions::PropertyDefinitions(ManagementServer server) : _rpc(server), _events(server) {}

void PropertyDefinitions::update_properties(const json::object& controller, const json::value& properties) const {
    if (!is_set(properties)) return;
    if (!properties.is_array()) throw ControllerAnswerError("Controller answer: \"properties\" is not a list");
    const json::value accesspoint_id = first_accesspoint_id(controller);

    // Every label is checked before the first call: an invalid answer creates nothing.
    struct Requested {
        const json::value& entry;
        std::string path;
    };
    std::vector<Requested> requested;
    for (const json::value& entry : properties.get_array()) {
        const json::value& classes = member_or_null(entry, "classes");
        if (!classes.is_int64() || (classes.get_int64() & to_int(Property::Class::user)) == 0) continue;
        requested.push_back({entry, requested_property_path(entry)});
    }

    for (const auto& [entry, path] : requested) {
        const json::value& label = member_or_null(entry, "label");
        if (is_set(_rpc.getUserProperty(path, "0"))) continue;

        const json::value& type = member_or_null(entry, "propertyType");
        json::value default_value = "";
        if (json_content_equal(type, json::value(to_int(Property::Type::integer)))) {
            const json::value& value_spec = member_or_null(entry, "valueSpec");
            default_value = is_set(value_spec) ? value_spec : json::value(0);
        } else if (json_content_equal(type, json::value(to_int(Property::Type::boolean)))) {
            default_value = false;
        }
        const json::object spec{{"value", default_value},
                                {"changeable", to_int(Property::Changeability::ValueChangable)}};
        _rpc.setUserProperty(path, spec, "0");
        _events.log_event("Created property: $name", {{"name", label}}, Log::Level::info, accesspoint_id);
    }
}

std::vector<std::string> PropertyDefinitions::missing_properties(const json::object& properties) {
    std::vector<std::string> missing;
    for (const ControllerDefinition& definition : controller_definitions) {
        // The folder holds no value, so no dataset lists it: the server
        // refuses to create it again once it exists.
        if (definition.owner == Owner::user) continue;
        if (get_property_by_absolute_path(properties, definition.path).empty()) missing.emplace_back(definition.path);
    }
    return missing;
}

bool PropertyDefinitions::check_properties(const json::object& properties) const {
    log::debug("check_properties");
    bool changed = false;
    // The table order matters: on an empty map the folder is created first, then the five
    // definitions below it.
    for (const ControllerDefinition& definition : controller_definitions) {
        // Every look-up sees the map as it came; what this pass creates shows
        // up with the next dataset.
        if (!get_property_by_absolute_path(properties, definition.path).empty()) continue;
        // The create call stands left of the ||, so it runs even when `changed` is already true;
        // swapped, the first success would suppress the remaining creations.
        changed = is_set(create_definition(_rpc, definition)) || changed;
        // Only a definition created in this pass is retyped; an existing password definition was
        // skipped above.
        if (definition.path == password_path) make_password_typed(_rpc);
    }
    return changed;
}

}  // namespace quarnsync
