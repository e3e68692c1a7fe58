// Text frames of the notification channel. A frame that breaks the protocol
// is a NotificationError; a model change read from a frame reads the same
// again from the frame the extension would write for it.
#include "vantic/notifications.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    vantic::Notification notification;
    try {
        notification = vantic::parse_notification(frame);
    } catch (const vantic::NotificationError&) {
        return 0;
    }
    if (notification.kind != vantic::Notification::Kind::model_changed) return 0;

    boost::json::array params{boost::json::string(notification.source)};
    for (const auto& detail : notification.details) params.push_back(detail);
    const vantic::Notification again = vantic::parse_notification(vantic::notification_frame("notify", params));
    if (again.kind != notification.kind || again.source != notification.source ||
        again.details != notification.details) {
        std::abort();
    }
    return 0;
}
