#include "vantic/notifications.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vantic {

namespace json = boost::json;

Notification parse_notification(std::string_view frame) {
    boost::system::error_code ec;
    json::value message = json::parse(frame, ec);
    if (ec) {
        throw NotificationError("notification channel: message is not JSON: " + ec.message());
    }
    if (!message.is_object()) {
        throw NotificationError("notification channel: message is not a JSON object");
    }
    const json::object& object = message.get_object();
    const json::value* method = object.if_contains("method");
    if (method == nullptr || !method->is_string() || method->get_string() != "notify") {
        return {};
    }

    json::array params;
    if (const json::value* given = object.if_contains("params")) {
        if (!given->is_array()) {
            throw NotificationError("notification channel: \"params\" of a notify message is not an array");
        }
        params = given->get_array();
    } else {
        params.emplace_back("");
    }
    if (params.empty()) {
        throw NotificationError("notification channel: notify message with empty \"params\"");
    }
    if (!params[0].is_string()) {
        throw NotificationError("notification channel: source name of a notify message is not a text");
    }

    Notification notification;
    notification.source = std::string(params[0].get_string());
    if (notification.source == "ExtensionManager") {
        const json::object* event = params.size() > 1 ? params[1].if_object() : nullptr;
        const json::value* name = event != nullptr ? event->if_contains("event") : nullptr;
        if (name == nullptr || !name->is_string()) {
            return {};
        }
        if (name->get_string() == "hostAddressChanged") {
            const json::value* address = event->if_contains("hostAddress");
            if (address == nullptr || !address->is_string()) {
                throw NotificationError("notification channel: hostAddressChanged without \"hostAddress\"");
            }
            notification.kind = Notification::Kind::host_address_changed;
            notification.host_address = std::string(address->get_string());
            return notification;
        }
        if (name->get_string() == "aboutToQuit") {
            notification.kind = Notification::Kind::about_to_quit;
            return notification;
        }
        return {};
    }
    notification.kind = Notification::Kind::model_changed;
    notification.details.reserve(params.size() - 1);
    for (std::size_t i = 1; i < params.size(); ++i) {
        notification.details.push_back(std::move(params[i]));
    }
    return notification;
}

std::string notification_frame(std::string_view method, json::array params) {
    json::object message;
    message["method"] = method;
    message["params"] = std::move(params);
    message["jsonrpc"] = "2.0";
    return json::serialize(message);
}

}  // namespace vantic
