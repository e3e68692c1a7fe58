/*
 * Searches a controller dataset by linear scan and returns copies, so results do not depend on the
 * dataset's lifetime. A value look-up takes two steps: get_quarn_property_id turns a property name
 * into an id, and the access point or authorization point look-up then finds the value record that
 * joins this id with the owner's id. The path look-ups instead return a whole definition, the text
 * form by splitting its path and calling the label form.
 */
#include "quarnsync/delivery/controller_properties.hpp"

#include <boost/json/array.hpp>

#include <cstddef>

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

// Returns a copy, and null both for an absent key and for a stored null.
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
        // Both ids must match in JSON type as well as content, so a text "5" does not equal the
        // number 5. An absent field compares as null, which means a null property_id matches only
        // records whose propertyId is null or absent.
        if (member_or_null(fields, "propertyId") == property_id && member_or_null(fields, "baseId") == base_id) {
            return member_or_null(fields, "value");
        }
    }
    return nullptr;
}

// For "/Properties/Controller" the first slash is at 0 and its empty piece is dropped; the next is
// at 10 and yields "Properties"; the rest has no slash and yields "Controller".
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> labels;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) labels.emplace_back(piece);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away
        // and the last piece would repeat forever.
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return labels;
}

}  // namespace

json::value get_quarn_property_id(const json::object& controller, std::string_view name) {
    const json::object* properties = object_member(controller, "properties");
    if (properties == nullptr) return nullptr;
    for (const auto& [id, definition] : *properties) {
        if (!definition.is_object()) continue;
        const json::array* path = array_member(definition.get_object(), "path");
        // The size test guards the indexing of labels 1 and 2 below. Label 0 and labels after the
        // third are ignored, so ["Properties", "Controller", "AOID"] matches the name "AOID".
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
        // A missing or non-array path counts as zero labels, so it cannot match a path that has
        // labels. Comparing sizes first also keeps the index in range for both lists.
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

}  // namespace quarnsync
