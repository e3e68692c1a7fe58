// Numbers of the server's rows reach the controllers as the server wrote
// them: vantic-sim answers getModel with rows written in given text, and its
// controller records the bytes of every sync it receives.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;

// Function 2 maps to "Controller", so both access points count as controllers. The ids 90 and 91
// are fixed because the rows below refer to them as propertyId. Users and property values are
// absent here, as serve_rows() supplies them.
constexpr const char* site_document = R"json({
  "models": {
    "AccessPoints": [{"id": "1", "label": "Main", "function": 2}, {"id": "2", "label": "Side", "function": 2}],
    "AuthorizationPoints": [{"id": "1", "label": "Front door", "accessPointId": "1"}],
    "Rights": [{"id": "1", "userId": "1", "authorizationPointId": "1", "timeProfileId": "0",
                "validFrom": null, "validTo": null}],
    "HolidayCalendars": [{"id": "1", "label": "Default"}]
  },
  "propertyTree": [{"label": "Properties", "propertyType": 0, "nodes": [
    {"label": "Controller", "propertyType": 0, "classes": 1, "changeable": 4, "nodes": [
      {"id": "91", "label": "Host", "classes": 8, "changeable": 5, "defaultValue": ""},
      {"id": "90", "label": "Badge", "classes": 1, "changeable": 4, "defaultValue": ""}
    ]}
  ]}],
  "mappings": {"AccessPointFunction": {"1": "Door", "2": "Controller"}},
  "systemProperties": {"Regional/Holiday Calendar": 1},
  "systemInfo": {"softwareVersion": "1.12.0"}
})json";

// The user's record as the server writes it, with numbers a double cannot
// hold or would write otherwise.
std::string user_record(std::string_view far) {
    // The argument goes in unquoted as the value of "b". "d" has 30 digits, "h" is one below the
    // smallest 64-bit integer, and "c" is too small for a double. The test respells "e" and "f" by
    // searching for their text, so a change here has to be carried over there.
    return R"({"id":"1","label":"Alice","class":1,"a":0e400,"b":)" + std::string(far) +
           R"(,"c":1e-400,"d":123456789012345678901234567890,"e":1.5,"f":[1.0,{"g":-0}],"h":-9223372036854775809})";
}
constexpr std::string_view property_record = R"({"id":"v1","baseId":"1","propertyId":"90","value":1e400})";

class RowNumbers : public ::testing::Test {
protected:
    // Parsing is harmless for this document, which has only small integers. The extreme numbers
    // travel as strings in resultText and so never pass through a JSON number in the test.
    RowNumbers() { sim.control("sim.setSite", {json::parse(site_document)}); }

    // The members still exist at this point, so the simulator can ask the service to quit and the
    // exit status can be checked. A test that stopped before starting the service has nothing to
    // wait for.
    ~RowNumbers() override {
        if (service) {
            sim.control("sim.aboutToQuit");
            EXPECT_EQ(service->wait(), 0) << service->err();
        }
    }

    // getModel answers the users, the user property values and the access
    // point values with these rows, as written: the second controller access
    // point has a number for its host.
    void serve_rows(const std::string& users) {
        // The count of 0 comes before the entries with -1. The test calls serve_rows() three
        // times, and each call has to put its rows in place of the earlier ones.
        sim.control_named("sim.fail", json::object{{"method", "Vantic.getModel"}, {"count", 0}});
        sim.control_named("sim.fail", json::object{{"method", "Vantic.getModel"},
                                                   {"model", "UsersGroups"},
                                                   {"resultText", "[" + users + "]"},
                                                   {"count", -1}});
        sim.control_named("sim.fail", json::object{{"method", "Vantic.getModel"},
                                                   {"model", "UserPropertyData"},
                                                   {"resultText", "[" + std::string(property_record) + "]"},
                                                   {"count", -1}});
        // Uses the host member, so the controller must have been added before this is called.
        const std::string hosts = R"([{"id":"h1","baseId":"1","propertyId":"91","value":")" + host +
                                  R"("},{"id":"h2","baseId":"2","propertyId":"91","value":1e400}])";
        sim.control_named("sim.fail", json::object{{"method", "Vantic.getModel"},
                                                   {"model", "AccessPointPropertyData"},
                                                   {"resultText", hosts},
                                                   {"count", -1}});
    }

    std::vector<std::string> bodies() const {
        std::vector<std::string> texts;
        const json::value syncs = sim.control("sim.syncs", {json::value(host)});
        for (const auto& sync : syncs.as_array()) {
            // Taken as text, because parsing would lose the spelling of the numbers that the test
            // compares.
            texts.emplace_back(sync.at("body").as_string());
        }
        return texts;
    }

    std::size_t log_lines(std::string_view line) const {
        const std::string log = service->err();
        // The newline ties the match to the end of a line: a prefix before the text is allowed,
        // but a line that goes on after it is not counted.
        const std::string text = std::string(line) + "\n";
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string()}};
    std::string host;
    std::unique_ptr<Process> service;
};

TEST_F(RowNumbers, ReachTheControllerAsTheServerWroteThem) {
    host = std::string(sim.control("sim.addController", {json::object{{"accessPointId", "1"}, {"password", "ctl"}}})
                           .as_string());
    serve_rows(user_record("1e400"));
    // The controller password matches the one given to addController, and the authority file comes
    // from the same certificates the simulator was started with.
    service = std::make_unique<Process>(
        testing_support::quarnsync_binary(),
        std::vector<std::string>{"--host", sim.address(), "-p", std::string(Simulator::password), "-l", "DEBUG",
                                 "--delay", "100"},
        testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt},
                                         {"QUARNSYNC_CONTROLLER_CA_FILE", certs.ca_file()},
                                         {"QUARNSYNC_CONTROLLER_PASSWORD", "ctl"}}});
    ASSERT_TRUE(eventually([&] { return !bodies().empty(); })) << service->err();

    const std::string body = bodies().at(0);
    // The closing brace directly after the record shows that user 1 is the only entry and that
    // nothing was appended to it.
    EXPECT_NE(body.find(R"("users":{"1":)" + user_record("1e400") + "}"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("userproperties":{"v1":)" + std::string(property_record) + "}"), std::string::npos)
        << body;
    // Traces of a number that went through a double: the 30 digits of "d" would come out with E29,
    // and Boost.JSON writes 1.5 as 1.5E0. The search is case-sensitive, so the lower-case
    // exponents of the record itself do not match.
    for (const std::string_view changed : {"NaN", "Infinity", "E0", "E29", "E19"}) {
        EXPECT_EQ(body.find(changed), std::string::npos) << changed << " in " << body;
    }
    boost::system::error_code ec;
    // The overload with an error code does not throw, so a failure is reported together with the
    // body.
    json::parse(body, ec);
    EXPECT_FALSE(ec) << "the controller can read what it got: " << body;
    // The debug dump of the dataset shows the numbers as they are sent.
    EXPECT_NE(service->err().find("\"b\": 1e400"), std::string::npos) << service->err();

    // A host value that is a number is shown as it was written, and reaches no controller.
    EXPECT_NE(service->err().find("Checking controller: '1e400'\n"), std::string::npos) << service->err();
    ASSERT_TRUE(eventually([&] {
        const json::value calls = sim.control("sim.calls", {json::value("Vantic.logEvent")});
        for (const auto& call : calls.as_array()) {
            const auto& params = call.at("params").as_array();
            // The second parameter is a string that contains JSON, so the number can be compared
            // in its original spelling.
            if (params.at(0) == json::value("Invalid host: $host") && params.at(1) == json::value(R"({"host":1e400})")) {
                return true;
            }
        }
        return false;
    })) << service->err();

    // The same numbers written otherwise are the same dataset: nothing is sent.
    std::string respelled = user_record("1e400");
    // Both replacements keep the value: 1.5 becomes 1.50 and the 1.0 in the list becomes 1.
    respelled.replace(respelled.find("1.5"), 3, "1.50");
    respelled.replace(respelled.find("[1.0"), 4, "[1");
    serve_rows(respelled);
    // Counted before the notification, since the service may have logged this line earlier; only a
    // further one proves that the new rows were compared. Once it is there, the number of bodies
    // can be checked without a delay.
    const std::size_t unchanged = log_lines("Nothing has changed");
    sim.control("sim.notify", {json::array{"UsersGroups"}});
    ASSERT_TRUE(eventually([&] { return log_lines("Nothing has changed") > unchanged; })) << service->err();
    EXPECT_EQ(bodies().size(), 1U) << service->err();

    // Another number beyond the range of a double is another dataset.
    serve_rows(user_record("2e400"));
    sim.control("sim.notify", {json::array{"UsersGroups"}});
    ASSERT_TRUE(eventually([&] { return bodies().size() == 2; })) << service->err();
    EXPECT_NE(bodies().at(1).find(R"("users":{"1":)" + user_record("2e400") + "}"), std::string::npos)
        << bodies().at(1);
}

}  // namespace
