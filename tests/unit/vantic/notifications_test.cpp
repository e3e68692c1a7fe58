#include "vantic/notifications.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace vantic {
namespace {

namespace json = boost::json;
using Kind = Notification::Kind;

struct FrameCase {
    std::string frame;
    Kind kind;
    std::string source;
    std::string details;  // JSON text of the details
    std::string host_address;
};

TEST(ParseNotification, ActsOnNotifyMessagesOnly) {
    // The first parameter is the source and the rest are the details, so
    // ["SystemPropertyData",1,2] gives details [1,2]. ExtensionManager messages are instead told
    // apart by the "event" in their second parameter. The method name is compared with case, so
    // "Notify" is ignored, and an "id" makes no difference.
    const std::vector<FrameCase> cases{
        {R"({"method":"notify","params":["Codes",{"id":"1"}]})", Kind::model_changed, "Codes",
         R"([{"id":"1"}])", ""},
        {R"({"method":"notify","params":["Rights"]})", Kind::model_changed, "Rights", "[]", ""},
        {R"({"method":"notify"})", Kind::model_changed, "", "[]", ""},
        {R"({"method":"notify","params":["SystemPropertyData",1,2]})", Kind::model_changed,
         "SystemPropertyData", "[1,2]", ""},
        {R"({"method":"notify","params":["ExtensionManager",{"event":"hostAddressChanged","hostAddress":"http://h:1"}]})",
         Kind::host_address_changed, "ExtensionManager", "[]", "http://h:1"},
        {R"({"method":"notify","params":["ExtensionManager",{"event":"aboutToQuit"}]})", Kind::about_to_quit,
         "ExtensionManager", "[]", ""},
        {R"({"method":"notify","params":["ExtensionManager",{"event":"other"}]})", Kind::ignored, "", "[]",
         ""},
        {R"({"method":"notify","params":["ExtensionManager","aboutToQuit"]})", Kind::ignored, "", "[]", ""},
        {R"({"method":"notify","params":["ExtensionManager"]})", Kind::ignored, "", "[]", ""},
        {R"({"method":"Notify","params":["Codes"]})", Kind::ignored, "", "[]", ""},
        {R"({"params":["Codes"]})", Kind::ignored, "", "[]", ""},
        {R"({"method":"notify","params":["Codes"],"id":3})", Kind::model_changed, "Codes", "[]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const Notification n = parse_notification(c.frame);
        EXPECT_EQ(n.kind, c.kind);
        // Ignored frames must leave the source empty, even where the frame named one.
        EXPECT_EQ(n.source, c.source);
        EXPECT_EQ(json::serialize(n.details), c.details);
        EXPECT_EQ(n.host_address, c.host_address);
    }
}

// Numbers that a double cannot hold, in the details of a notify message,
// change nothing of what the message says.
TEST(ParseNotification, NumbersBeyondTheRangeOfADoubleAreOnlyDetails) {
    const Notification n = parse_notification(
        R"({"method":"notify","params":["Rights",0e400,1e400,1e-400,123456789012345678901234567890,[-1e400]]})");
    EXPECT_EQ(n.kind, Kind::model_changed);
    EXPECT_EQ(n.source, "Rights");
    EXPECT_EQ(n.details.size(), 5U);
    EXPECT_EQ(parse_notification(R"({"method":"notify","params":["ExtensionManager",{"event":"aboutToQuit","n":1e400}]})")
                  .kind,
              Kind::about_to_quit);
}

TEST(ParseNotification, BrokenFramesFail) {
    // Missing "params" is accepted above, but an empty array, a non-array or a source that is not
    // a string is an error. So is a hostAddressChanged event without its address.
    for (const std::string frame :
         {"not json", "[1]", "\"text\"", R"({"method":"notify","params":[]})",
          R"({"method":"notify","params":"Codes"})", R"({"method":"notify","params":[5]})",
          R"({"method":"notify","params":["ExtensionManager",{"event":"hostAddressChanged"}]})"}) {
        EXPECT_THROW(parse_notification(frame), NotificationError) << frame;
    }
}

TEST(NotificationFrame, HasMethodParamsAndVersionInOrderWithoutId) {
    // Compared as text, because the order of the members is part of what is checked.
    EXPECT_EQ(notification_frame("unregisterExtension", json::array{"X"}),
              R"({"method":"unregisterExtension","params":["X"],"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace vantic
