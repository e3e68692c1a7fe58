/*
 * Picks the password for a login to a controller and words the error when there is none. The
 * access point's own property value wins over the deployment's default, and the description of the
 * access point is built only for the error text.
 */
#include "quarnsync/delivery/controller_password.hpp"

#include "quarnsync/delivery/controller_properties.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/delivery/id_text.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/service/settings.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace quarnsync {

namespace json = boost::json;

std::string controller_password(const std::string& host, const json::object& controller,
                                const json::value& accesspoint_id, const std::optional<std::string>& default_password) {
    const json::value password_id = get_quarn_property_id(controller, "Password");
    if (!password_id.is_null()) {
        const json::value own = get_accesspoint_property(controller, accesspoint_id, password_id);
        // Null and "" both count as unset and fall through to the default. Another kind of value
        // does not: a number 1234 is sent as the text "1234".
        if (!own.is_null() && !(own.is_string() && own.get_string().empty())) {
            // A password of another kind than text goes out as its JSON text.
            return own.is_string() ? std::string(own.get_string()) : json::serialize(own);
        }
    }
    if (!default_password) {
        throw ControllerPasswordMissing(fmt::format(
            "No controller password for {} (access point {}): the access point has none and no default "
            "controller password is configured ({} or the credential {})",
            host, accesspoint_description(controller, accesspoint_id), controller_password_variable,
            controller_password_credential));
    }
    return *default_password;
}

// Each look-up that finds nothing returns the id text alone, so a dataset with missing or
// malformed members still gets a usable error message.
std::string accesspoint_description(const json::object& controller, const json::value& accesspoint_id) {
    std::string description = id_text(accesspoint_id);
    const json::value* accesspoints = controller.if_contains("accesspoints");
    if (accesspoints == nullptr || !accesspoints->is_object()) return description;
    // Access points are keyed by the text of their id, so the id 12 is looked up as "12".
    const json::value* record = accesspoints->get_object().if_contains(description);
    if (record == nullptr || !record->is_object()) return description;
    if (const json::value* label = record->get_object().if_contains("label"); label && !label->is_null()) {
        description += ' ' + log::repr(*label);
    }
    return description;
}

}  // namespace quarnsync
