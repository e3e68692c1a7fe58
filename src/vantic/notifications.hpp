#pragma once

#include <boost/json/array.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vantic {

// What a text frame of the notification channel asks the extension to do.
struct Notification {
    enum class Kind { ignored, host_address_changed, about_to_quit, model_changed };

    Kind kind = Kind::ignored;
    // model_changed: the source name (element 0 of "params") and the elements
    // after it.
    std::string source;
    boost::json::array details;
    // host_address_changed: the new server address.
    std::string host_address;
};

// A frame that breaks the channel's protocol; it ends the notification session.
class NotificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one text frame. Only "notify" messages are acted on; a "notify"
// without "params" stands for the single source name "". Throws
// NotificationError for a frame that is not a JSON object, "params" that is
// empty or not an array, a source name that is not a text, or a host-address
// change without a textual "hostAddress".
Notification parse_notification(std::string_view frame);

// The text frames the extension sends: {"method", "params", "jsonrpc": "2.0"},
// no "id".
std::string notification_frame(std::string_view method, boost::json::array params);

}  // namespace vantic
