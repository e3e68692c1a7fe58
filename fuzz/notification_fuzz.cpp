// Text frames of the notification channel. A frame that breaks the protocol
// is a NotificationError; a model change read from a frame reads the same
// again from the frame the extension would write for it: the same source and
// the same details, their numbers within Boost.JSON's parsing precision.
#include "vantic/notifications.hpp"

#include "same_json.hpp"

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

    // Boost.JSON writes an infinity or a NaN as no JSON number; the service
    // only reads details, it never writes them back.
    if (fuzz::holds_non_finite(notification.details)) return 0;

    boost::json::array params{boost::json::string(notification.source)};
    for (const auto& detail : notification.details) params.push_back(detail);
    const vantic::Notification again = vantic::parse_notification(vantic::notification_frame("notify", params));
    // Boost.JSON's parse of a double it wrote may differ in the last bits
    // (its parse is not correctly rounded for long mantissas).
    constexpr double parse_precision = 1e-12;
    if (again.kind != notification.kind || again.source != notification.source ||
        !fuzz::same_json(again.details, notification.details, parse_precision)) {
        std::abort();
    }
    return 0;
}
