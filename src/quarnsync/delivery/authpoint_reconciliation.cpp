#include "quarnsync/delivery/controller_properties.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "quarnsync/log.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

const json::value& member_or_null(const json::value& record, std::string_view name) {
    static const json::value none;
    const json::value* member = record.is_object() ? record.get_object().if_contains(name) : nullptr;
    return member != nullptr ? *member : none;
}

// The access objects keyed by "aoid" in list order; for a repeated identifier
// the later "name" counts, at the position of the first.
class AccessObjects {
public:
    explicit AccessObjects(const json::array& access_objects) {
        for (const json::value& object : access_objects) {
            const json::value& aoid = member_or_null(object, "aoid");
            const auto [at, added] = _index.try_emplace(key(aoid), _entries.size());
            if (added) {
                _entries.push_back({aoid, member_or_null(object, "name")});
            } else {
                _entries[at->second].name = member_or_null(object, "name");
            }
        }
    }

    struct Entry {
        json::value aoid;
        json::value name;
    };

    const Entry* find(const json::value& aoid) const {
        const auto at = _index.find(key(aoid));
        return at == _index.end() ? nullptr : &_entries[at->second];
    }
    const std::vector<Entry>& entries() const { return _entries; }

    // Identifiers are texts as a rule; other values are keyed by their JSON text.
    static std::string key(const json::value& aoid) { return json::serialize(aoid); }

private:
    std::vector<Entry> _entries;
    std::unordered_map<std::string, std::size_t> _index;
};

// The path of the definition that a controller's entry asks for. Its label
// names one definition below /Properties/Controller: a label that would
// reach elsewhere in the property tree, or names nothing, makes the answer
// invalid.
std::string requested_property_path(const json::value& entry) {
    const json::value* label = entry.get_object().if_contains("label");
    if (label == nullptr) throw ControllerAnswerError("Controller answer lacks \"label\" of a property definition");
    const std::string name = label->is_null() ? std::string() : log::str(*label);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw ControllerAnswerError(
            fmt::format("Controller answer: property label {} is not a plain name", json::serialize(*label)));
    }
    return "/Properties/Controller/" + name;
}

const json::value& first_accesspoint(const json::object& controller) {
    static const json::value none = json::object();
    const json::value* accesspoints = controller.if_contains("accesspoints");
    if (accesspoints == nullptr || !accesspoints->is_object() || accesspoints->get_object().empty()) return none;
    return accesspoints->get_object().begin()->value();
}

}  // namespace

void Updater::update_authpoints(const json::object& controller, const json::array& access_objects) {
    CreatedAuthpoints created;
    update_authpoints(controller, access_objects, created);
}

void Updater::update_authpoints(const json::object& controller, const json::array& access_objects,
                                CreatedAuthpoints& created) {
    const json::value accesspoint_id = member_or_null(first_accesspoint(controller), "id");
    const AccessObjects keyed(access_objects);
    const json::value aoid_property = get_quarn_property_id(controller, "AOID");

    // AOID (as key) of every authorization point that mirrors an access object.
    std::unordered_map<std::string, json::value> current;
    const json::value* authpoints = controller.if_contains("authpoints");
    if (authpoints != nullptr && authpoints->is_object()) {
        for (const auto& [key, authpoint] : authpoints->get_object()) {
            const json::value& id = member_or_null(authpoint, "id");
            const json::value& label = member_or_null(authpoint, "label");
            const json::value aoid = get_authpoint_property(controller, id, aoid_property);
            const AccessObjects::Entry* mirrored = keyed.find(aoid);

            if ((!_keep_default_authpoint && aoid.is_null()) || (!_keep_inexistent_authpoints && mirrored == nullptr)) {
                log::info("delete authpoint (id=%s, name=%s)", id, label);
                if (!is_set(_rpc.setModel(Models::authpoints, {{"id", id}}))) {
                    log::error("error deleting authpoint (id=%s, name=%s)", id, label);
                } else {
                    _log_event("Deleted authpoint: $name", {{"name", label}}, Log::Level::info, accesspoint_id);
                }
                continue;
            }
            current.try_emplace(AccessObjects::key(aoid), id);
            if (mirrored != nullptr && !json_content_equal(label, mirrored->name)) {
                log::info("update authpoint (id=%s, aoid=%s, oldname=%s, newname=%s)", id, aoid, label,
                          mirrored->name);
                if (!is_set(_rpc.setModel(Models::authpoints, {{"id", id}, {"label", mirrored->name}}))) {
                    log::error("error updating authpoint (id=%s, aoid=%s, oldname=%s, newname=%s)", id, aoid, label,
                               mirrored->name);
                } else {
                    _log_event("Updated authpoint: $name => $newname", {{"name", label}, {"newname", mirrored->name}},
                               Log::Level::info, accesspoint_id);
                }
            }
        }
    }

    // Writes the AOID of a point this job created and records the outcome.
    const auto set_aoid = [&](CreatedAuthpoints::Point& point, const json::value& aoid) {
        log::info("set aoid of authpoint (id=%s, aoid=%s)", point.id, aoid);
        point.aoid_set =
            is_set(_rpc.setAuthorizationPointProperty("/Properties/Controller/AOID", aoid, id_text(point.id)));
        if (!point.aoid_set) {
            log::error("error setting aoid of authpoint (id=%s, aoid=%s)", point.id, aoid);
        } else {
            _log_event("Added authpoint: $name", {{"name", point.name}}, Log::Level::info, accesspoint_id);
        }
    };

    for (const AccessObjects::Entry& object : keyed.entries()) {
        const std::string key = AccessObjects::key(object.aoid);
        if (current.contains(key)) continue;

        // Created by an earlier attempt of this job, which the dataset cannot list yet.
        if (const auto remembered = created.points.find(key); remembered != created.points.end()) {
            CreatedAuthpoints::Point& point = remembered->second;
            if (!json_content_equal(point.name, object.name)) {
                log::info("update authpoint (id=%s, aoid=%s, oldname=%s, newname=%s)", point.id, object.aoid,
                          point.name, object.name);
                if (!is_set(_rpc.setModel(Models::authpoints, {{"id", point.id}, {"label", object.name}}))) {
                    log::error("error updating authpoint (id=%s, aoid=%s, oldname=%s, newname=%s)", point.id,
                               object.aoid, point.name, object.name);
                } else {
                    _log_event("Updated authpoint: $name => $newname", {{"name", point.name}, {"newname", object.name}},
                               Log::Level::info, accesspoint_id);
                    point.name = object.name;
                }
            }
            if (!point.aoid_set) set_aoid(point, object.aoid);
            continue;
        }

        log::info("create authpoint (aoid=%s, name=%s)", object.aoid, object.name);
        const json::value new_point =
            _rpc.setModel(Models::authpoints, {{"label", object.name}, {"accessPointId", accesspoint_id}});
        if (!is_set(new_point)) {
            log::error("error creating authpoint (aoid=%s, name=%s)", object.aoid, object.name);
            continue;
        }
        const json::value& new_id = member_or_null(new_point, "id");
        if (new_id.is_null()) {
            throw std::runtime_error("Server created an authorization point without an id for access object " +
                                     json::serialize(object.aoid));
        }
        // Remembered before anything else can fail, so that no later attempt creates it again.
        CreatedAuthpoints::Point& point = created.points[key];
        point = {new_id, object.name, false};
        set_aoid(point, object.aoid);
    }
}

void Updater::update_properties(const json::object& controller, const json::value& properties) {
    if (!is_set(properties)) return;
    if (!properties.is_array()) throw ControllerAnswerError("Controller answer: \"properties\" is not a list");
    const json::value accesspoint_id = member_or_null(first_accesspoint(controller), "id");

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
        _log_event("Created property: $name", {{"name", label}}, Log::Level::info, accesspoint_id);
    }
}

}  // namespace quarnsync
