/*
 * Prepares a dataset for logging in two independent steps: masked_dataset copies it and overwrites
 * secrets in the copy, and pretty_sorted_json renders a JSON value through the recursive
 * write_pretty. Property records are matched to their definitions by propertyId, turned into text
 * by id_text. Sorting makes the output independent of the order in which members arrived.
 */
#include "quarnsync/delivery/debug_dump.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/controller_properties.hpp"
#include "quarnsync/delivery/id_text.hpp"
#include "quarnsync/records/json_values.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

constexpr std::string_view mask = "********";

// Writes from the current position, since the caller has already indented the line; only inner
// lines and the closing bracket are indented here. At depth 0, {"b":1,"a":{"c":2}} gives a before
// b, both behind 4 spaces, with c behind 8. Empty objects and arrays go to json_text like scalars,
// without the line breaks added here.
void write_pretty(std::string& out, const json::value& value, int depth) {
    const auto indent = [&out](int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); };
    if (value.is_object() && !value.get_object().empty()) {
        const json::object& object = value.get_object();
        // Pointers are sorted instead of members, so the value stays const and nothing is copied.
        std::vector<const json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object) members.push_back(&member);
        std::sort(members.begin(), members.end(),
                  [](const auto* left, const auto* right) { return left->key() < right->key(); });
        out += "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            indent(depth + 1);
            out += json::serialize(json::value(members[i]->key()));
            out += ": ";
            write_pretty(out, members[i]->value(), depth + 1);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        indent(depth);
        out += '}';
    } else if (value.is_array() && !value.get_array().empty()) {
        const json::array& array = value.get_array();
        out += "[\n";
        for (std::size_t i = 0; i < array.size(); ++i) {
            indent(depth + 1);
            write_pretty(out, array[i], depth + 1);
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        indent(depth);
        out += ']';
    } else {
        out += json_text(value);
    }
}

// Whether the definition that a property-data record refers to is of the password type.
bool is_password_value(const json::object& definitions, const json::value& record) {
    if (!record.is_object()) return false;
    const json::value* property_id = record.get_object().if_contains("propertyId");
    if (property_id == nullptr) return false;
    // The look-up key is the text of the id, so definitions must be keyed by that same text.
    const json::value* definition = definitions.if_contains(id_text(*property_id));
    if (definition == nullptr || !definition->is_object()) return false;
    const json::value* type = definition->get_object().if_contains("propertyType");
    return type != nullptr && json_content_equal(*type, json::value(to_int(Property::Type::password)));
}

// Whether a property-data record holds a value of the definition `property_id` (null: none).
bool is_value_of(const json::value& property_id, const json::value& record) {
    // Without the null check, a null property_id would become the empty text and match a record
    // whose propertyId is null.
    if (property_id.is_null() || !record.is_object()) return false;
    const json::value* of = record.get_object().if_contains("propertyId");
    return of != nullptr && id_text(*of) == id_text(property_id);
}

}  // namespace

std::string pretty_sorted_json(const json::value& value) {
    std::string out;
    write_pretty(out, value, 0);
    return out;
}

json::object masked_dataset(const json::object& controller) {
    json::object masked = controller;
    if (json::value* codes = masked.if_contains("codes"); codes != nullptr && codes->is_object()) {
        for (auto& code : codes->get_object()) {
            // The contains check keeps operator[] from adding a "code" member to a record that had
            // none.
            if (code.value().is_object() && code.value().get_object().contains("code")) {
                code.value().get_object()["code"] = mask;
            }
        }
    }
    const json::value* definitions = controller.if_contains("properties");
    if (definitions == nullptr || !definitions->is_object()) return masked;
    // The controller password is a secret whatever type the server gave its definition.
    const json::value controller_password_id = get_quarn_property_id(controller, "Password");
    for (const char* name : {"userproperties", "groupproperties", "accesspointproperties", "authpointproperties"}) {
        json::value* records = masked.if_contains(name);
        if (records == nullptr || !records->is_object()) continue;
        for (auto& record : records->get_object()) {
            // Both predicates are false for a record that is no object, which is what makes the
            // get_object() after them valid; keep the conditions in this order.
            if ((is_password_value(definitions->get_object(), record.value()) ||
                 is_value_of(controller_password_id, record.value())) &&
                record.value().get_object().contains("value")) {
                record.value().get_object()["value"] = mask;
            }
        }
    }
    return masked;
}

}  // namespace quarnsync
