#include "quarnsync/delivery/authpoint_reconciliation.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/answer_members.hpp"
#include "quarnsync/delivery/controller_properties.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/delivery/id_text.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/service/log.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The access objects keyed by "aoid" in list order; for a repeated identifier
// the later "name" counts, at the position of the first.
class AccessObjects {
public:
    // The index stores positions instead of pointers because _entries may reallocate while it
    // grows. For A/x, B/y, A/z the third object finds position 0 and overwrites x with z, which
    // leaves A/z, B/y.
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

    // The pointer leads into _entries, which nothing changes after construction, so it stays valid
    // as long as this object does.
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

// An entry as the failure shows it: its JSON text, cut short when long.
std::string entry_text(const json::value& entry) {
    std::size_t shown = 200;
    std::string text = json::serialize(entry);
    if (text.size() > shown) {
        // Never within a character of several bytes.
        while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
        text.resize(shown);
        text += "...";
    }
    return text;
}

// Why an entry is no access object; empty when it is one.
std::string_view entry_fault(const json::value& entry) {
    if (!entry.is_object()) return "is not an object";
    const json::object& fields = entry.get_object();
    if (const json::value* aoid = fields.if_contains("aoid");
        aoid != nullptr && !aoid->is_null() && !aoid->is_string() && !aoid->is_number()) {
        return "has an \"aoid\" that is neither a text, a number nor null";
    }
    const json::value* name = fields.if_contains("name");
    if (name == nullptr) return "lacks \"name\"";
    if (!name->is_string()) return "has a \"name\" that is not a text";
    return {};
}

void check_entries(const json::array& entries) {
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::string_view fault = entry_fault(entries[index]);
        if (fault.empty()) continue;
        throw ControllerAnswerError(fmt::format("Controller answer: access object {} of \"accessobjects\" {}: {}",
                                                index + 1, fault, entry_text(entries[index])));
    }
}

}  // namespace

void AuthpointReconciliation::check_access_objects(const json::value& access_objects) {
    if (!access_objects.is_array()) {
        throw ControllerAnswerError("Controller answer: \"accessobjects\" is not a list");
    }
    check_entries(access_objects.get_array());
}

AuthpointReconciliation::AuthpointReconciliation(ManagementServer server, bool keep_default_authpoint,
                                                 bool keep_inexistent_authpoints)
    : _rpc(server),
      _events(server),
      _keep_default_authpoint(keep_default_authpoint),
      _keep_inexistent_authpoints(keep_inexistent_authpoints) {}

void AuthpointReconciliation::update_authpoints(const json::object& controller, const json::array& access_objects,
                                                CreatedAuthpoints& created) const {
    check_entries(access_objects);
    const json::value accesspoint_id = first_accesspoint_id(controller);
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
                    _events.log_event("Deleted authpoint: $name", {{"name", label}}, Log::Level::info,
                                      accesspoint_id);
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
                    _events.log_event("Updated authpoint: $name => $newname",
                                      {{"name", label}, {"newname", mirrored->name}}, Log::Level::info,
                                      accesspoint_id);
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
            _events.log_event("Added authpoint: $name", {{"name", point.name}}, Log::Level::info,
                              accesspoint_id);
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
                    _events.log_event("Updated authpoint: $name => $newname",
                                      {{"name", point.name}, {"newname", object.name}}, Log::Level::info,
                                      accesspoint_id);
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

}  // namespace quarnsync
