// Deliveries of controller datasets end to end: vantic-sim as management
// server and HTTPS controller, quarnsync as a process, and what reaches the
// controller and the server's event log.
#include "support/controller_site.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;

// Differs from the access point's own password, so an authorized sync tells which of the two the
// service used.
constexpr const char* default_controller_password = "default-ctl-secret";
// Must equal the Password value of access point 1 in site_document; tests search the log for it.
constexpr const char* accesspoint_password = "ap-secret-1";
// Must equal the code in the "Codes" row of site_document, which is sent to the controller but
// must not appear in the log.
constexpr const char* access_code = "482913";

// One controller access point "1" with four authorization points: "1" and "2"
// mirror the access objects a1 and a2, "3" has no AOID, "4" mirrors a9.
constexpr const char* site_document = R"json({
  "models": {
    "AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
    "AuthorizationPoints": [
      {"id": "1", "label": "Front door", "accessPointId": "1"},
      {"id": "2", "label": "Old name", "accessPointId": "1"},
      {"id": "3", "label": "Default", "accessPointId": "1"},
      {"id": "4", "label": "Gone", "accessPointId": "1"}
    ],
    "UsersGroups": [{"id": "1", "label": "Alice", "class": 1}],
    "Codes": [{"id": "1", "userId": "1", "code": "482913", "description": "PIN", "validFrom": null, "validTo": null}],
    "Rights": [{"id": "1", "userId": "1", "authorizationPointId": "1", "timeProfileId": "0",
                "validFrom": null, "validTo": null}],
    "HolidayCalendars": [{"id": "1", "label": "Default"}]
  },
  "propertyValues": [
    {"owner": "accessPoint", "path": "/Properties/Controller/Password", "id": "1", "value": "ap-secret-1"},
    {"owner": "authPoint", "path": "/Properties/Controller/AOID", "id": "1", "value": "a1"},
    {"owner": "authPoint", "path": "/Properties/Controller/AOID", "id": "2", "value": "a2"},
    {"owner": "authPoint", "path": "/Properties/Controller/AOID", "id": "4", "value": "a9"}
  ]
})json";

// A test sets up the site and a controller, starts the service and then waits for an event or a
// log line before it checks anything, because the service works in a process of its own. The
// simulator is asked afterwards for what arrived at the server and at the controller.
class Delivery : public ::testing::Test {
protected:
    Delivery() { sim.control("sim.setSite", {testing_support::controller_site(site_document)}); }

    // Any test that leaves its service running also checks an orderly end with exit code 0. A test
    // that ends the service itself must reset the pointer, as the interrupt test does.
    ~Delivery() override {
        if (service) {
            sim.control("sim.aboutToQuit");
            EXPECT_EQ(service->wait(), 0) << service->err();
        }
    }

    // A controller for access point 1 (its Host value is written); it answers
    // from `script`, then accepts every dataset.
    void add_controller(json::array script = {}) {
        // Remembers the host for syncs(), so this must run before a test asks for the received
        // datasets.
        const json::value added =
            sim.control("sim.addController", {json::object{{"accessPointId", "1"}, {"script", std::move(script)}}});
        host = std::string(added.as_string());
    }

    void start_service(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--host", sim.address(), "-p", std::string(Simulator::password),
                                      "-l",     "DEBUG",       "--delay", "100"};
        // Extra arguments go last, behind the common ones.
        args.insert(args.end(), extra.begin(), extra.end());
        // The default controller password is always offered, so tests of the access point's own
        // password show that it takes precedence.
        service = std::make_unique<Process>(
            testing_support::quarnsync_binary(), args,
            testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt},
                                             {"QUARNSYNC_CONTROLLER_CA_FILE", certs.ca_file()},
                                             {"QUARNSYNC_CONTROLLER_PASSWORD", default_controller_password}}});
    }

    // The event-log entries with this template, in order.
    json::array events(std::string_view message) const {
        json::array matching;
        const json::value all = sim.control("sim.events");
        for (const auto& event : all.as_array()) {
            // Compares JSON values, so a message that is a number simply does not match; reading
            // it as a string would throw.
            if (event.at("message") == json::value(message)) matching.push_back(event);
        }
        return matching;
    }

    // The templates of every entry, in order.
    std::vector<std::string> event_messages() const {
        std::vector<std::string> messages;
        const json::value all = sim.control("sim.events");
        for (const auto& event : all.as_array()) {
            // A controller's message that is no text is written as it came: shown as JSON.
            const json::value& message = event.at("message");
            messages.push_back(message.is_string() ? std::string(message.get_string()) : json::serialize(message));
        }
        return messages;
    }

    void await_events(std::string_view message, std::size_t count = 1) {
        // Accepts more than the wanted number, as further events may arrive between two looks.
        // Tests that need an exact number check it afterwards.
        ASSERT_TRUE(eventually([&] { return events(message).size() >= count; }))
            << "no " << count << " x " << message << "\n"
            << (service ? service->err() : std::string());
    }

    json::array syncs() const { return sim.control("sim.syncs", {json::value(host)}).as_array(); }

    // Asks the server for the stored value of access point 1, so it shows what a write really left
    // there and not what the service meant to write.
    json::value accesspoint_value(std::string_view label) const {
        return sim.vantic("getAccessPointProperty", {json::value("/Properties/Controller/" + std::string(label)), "1"});
    }

    // The simulator reads the certificates and the service talks to the simulator, so they are
    // declared in that order; the service, declared last, is destroyed first.
    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string()}};
    std::string host;
    std::unique_ptr<Process> service;
};

// An interrupt while a blocking call waits, whether for a controller that
// never answers or for the server at start-up: the call gives way at once and
// the service ends as on any interrupt, reporting no failure.
TEST_F(Delivery, InterruptDuringABlockingCallEndsTheServiceAtOnce) {
    struct Case {
        const char* name;
        bool controller_hangs;  // else the server's getSystemInfo hangs
    };
    for (const Case c : {Case{"controller", true}, Case{"server at start-up", false}}) {
        // Needed for the second round: the first service has already called getSystemInfo, and
        // that old entry would end the wait below before the new service is blocked.
        sim.control("sim.clear");
        if (c.controller_hangs) {
            add_controller({json::object{{"hang", true}}});
        } else {
            sim.control_named("sim.fail", json::object{{"method", "Vantic.getSystemInfo"}, {"hang", true}});
        }
        start_service();
        const json::array asked_for_version{json::value("Vantic.getSystemInfo")};
        // The signal must hit a call that is under way. A request recorded by the simulator shows
        // that the service has sent it and now waits for an answer that does not come.
        ASSERT_TRUE(eventually([&] {
            return c.controller_hangs ? !syncs().empty() : !sim.control("sim.calls", asked_for_version).as_array().empty();
        })) << c.name;
        service->signal(SIGINT);
        // The bound of 5 s is what proves "at once"; a service that sat out its time-out or its
        // retries would still be running.
        EXPECT_EQ(service->wait(std::chrono::seconds(5)), 0) << c.name << "\n" << service->err();
        EXPECT_TRUE(events("Sync Error: $error").empty()) << c.name;
        EXPECT_EQ(service->err().find("\nError"), std::string::npos) << c.name << "\n" << service->err();
        // The process has ended, so the pointer is cleared; the destructor would otherwise ask for
        // another shutdown. The hanging controller is removed next so that it plays no part in the
        // second round.
        service.reset();
        if (c.controller_hangs) sim.control("sim.removeController", {json::value(host)});
    }
}

TEST_F(Delivery, ConfirmedDatasetIsSentOnceWithCredentialsOfTheAccessPointAndNeverLogged) {
    add_controller();
    start_service();
    await_events("Updated host: $host");

    // The event names the access point as its source, and the host stands in the parameters, not
    // in the template.
    const json::value updated = events("Updated host: $host").at(0);
    EXPECT_EQ(updated.at("params"), (json::object{{"host", host}}));
    EXPECT_EQ(updated.at("sourceId"), "1");
    EXPECT_EQ(updated.at("level"), 2);

    const json::array received = syncs();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("user"), "rpc");
    EXPECT_EQ(received[0].at("authorized"), true) << "the access point's own password is used";
    const json::object& params = received[0].at("params").as_object();
    ASSERT_EQ(params.size(), 16u);
    auto member = params.begin();
    // Boost.JSON objects keep the order of insertion, so positions can be checked. An advance of
    // 14 leads to the 15th of the 16 members, and the increment below to the last one.
    std::advance(member, 14);
    EXPECT_EQ(member->key(), "extensionproperties");
    EXPECT_EQ(member->value(), (json::object{{"version", "1.0"}}));
    EXPECT_EQ((++member)->key(), "systeminfo");
    EXPECT_EQ(member->value().at("softwareVersion"), "1.12.0");
    EXPECT_EQ(params.at("codes").at("1").at("code"), access_code) << "the controller gets the real code";

    // A batch that changes nothing for the controller: nothing is sent.
    sim.control("sim.notify", {json::array{"Codes"}});
    ASSERT_TRUE(service->wait_for_err("Nothing has changed\n")) << service->err();
    EXPECT_EQ(syncs().size(), 1u);

    const std::string log = service->err();
    // The mask must be present as well: it shows that the dataset was dumped to the log, without
    // which the two absence checks below would prove nothing.
    EXPECT_NE(log.find("\"********\""), std::string::npos);
    EXPECT_EQ(log.find(accesspoint_password), std::string::npos);
    EXPECT_EQ(log.find(access_code), std::string::npos);
}

// Masking must not depend on the property's declared type, and it may touch just the dump. So the
// same two passwords are looked for in the received dataset, where they must be, and in the log,
// where they must not.
TEST_F(Delivery, ControllerPasswordDefinedAsTextIsMaskedInTheDumpButSent) {
    // The server defines Password as a text, for access and authorization points,
    // and authorization point 1 has a value of it too.
    json::value site = testing_support::controller_site(site_document);
    // Walks from the root "Properties" to its first child, the Controller folder, and so relies on
    // the layout that controller_site() builds.
    for (auto& node : site.at("propertyTree").at(0).at("nodes").at(0).at("nodes").as_array()) {
        if (node.at("label") == "Password") {
            node.as_object()["propertyType"] = 1;
            // The two bits together, 40, let both access points and authorization points carry the
            // property; without the 32 the value added below for authorization point 1 would have
            // no place.
            node.as_object()["classes"] = 8 | 32;
        }
    }
    site.at("propertyValues").as_array().push_back(json::object{
        {"owner", "authPoint"}, {"path", "/Properties/Controller/Password"}, {"id", "1"}, {"value", "ap-secret-2"}});
    // Replaces the site set by the constructor, which is possible here because the service has not
    // been started yet.
    sim.control("sim.setSite", {site});
    add_controller();
    start_service();
    await_events("Updated host: $host");

    const json::array received = syncs();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("authorized"), true);
    // Collects the text values from both property tables without relying on their keys; records
    // with no value or with one of another type are passed over.
    std::vector<std::string> sent;
    for (const char* member : {"accesspointproperties", "authpointproperties"}) {
        for (const auto& record : received[0].at("params").at(member).as_object()) {
            const json::value* value = record.value().as_object().if_contains("value");
            if (value != nullptr && value->is_string()) sent.emplace_back(value->as_string());
        }
    }
    EXPECT_NE(std::find(sent.begin(), sent.end(), accesspoint_password), sent.end()) << "the dataset is unchanged";
    EXPECT_NE(std::find(sent.begin(), sent.end(), "ap-secret-2"), sent.end()) << "the dataset is unchanged";

    const std::string log = service->err();
    EXPECT_NE(log.find("\"********\""), std::string::npos);
    EXPECT_EQ(log.find(accesspoint_password), std::string::npos) << log;
    EXPECT_EQ(log.find("ap-secret-2"), std::string::npos) << log;
}

// The answer covers each outcome of the mirroring. Point 1 (a1) matches, point 2 (a2) is renamed,
// point 3 has no AOID and point 4 (a9) is not listed, so both are deleted, and a3 is added. The
// messages come as a text, an object with a level, an object without a text and a bare number.
TEST_F(Delivery, ObjectResultMirrorsAccessObjectsCreatesPropertiesAndCopiesMessages) {
    add_controller({json::parse(R"({"answer": {
        "result": {"controllerid": "C1", "accessobjectshash": "h1",
                   "accessobjects": [{"aoid": "a1", "name": "Front door"}, {"aoid": "a2", "name": "New name"},
                                     {"aoid": "a3", "name": "Added"}],
                   "properties": [{"classes": 1, "label": "Floor", "propertyType": 2, "valueSpec": 5},
                                  {"classes": 8, "label": "Ignored", "propertyType": 1}]},
        "messages": ["hello", {"message": "careful", "level": 3}, {"level": 4}, 7]}})")});
    start_service();
    // The writes lead to a new dataset, which the controller then accepts.
    await_events("Updated host: $host");

    // Reconciliation in the order of the dataset's authorization points, then
    // properties, messages, and the confirmation of the next dataset.
    std::vector<std::string> seen = event_messages();
    // Two deletions, one rename, one addition, one property, four messages and the final
    // confirmation make ten. The check also guards the sort of the first three entries below.
    ASSERT_EQ(seen.size(), 10u);
    // Puts the deletions and the rename into a fixed order, since the test does not rely on how
    // the dataset orders the authorization points. The other seven keep their places, so their
    // order is really tested.
    std::sort(seen.begin(), seen.begin() + 3);
    const std::vector<std::string> expected{
        "Deleted authpoint: $name", "Deleted authpoint: $name", "Updated authpoint: $name => $newname",
        "Added authpoint: $name",   "Created property: $name",  "hello",
        "careful",                  "Unspecified message",      "7",
        "Updated host: $host"};
    EXPECT_EQ(seen, expected);
    std::vector<std::string> deleted;
    for (const auto& event : events("Deleted authpoint: $name")) {
        deleted.emplace_back(event.at("params").at("name").as_string());
    }
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"Default", "Gone"}));
    EXPECT_EQ(events("Updated authpoint: $name => $newname").at(0).at("params"),
              (json::object{{"name", "Old name"}, {"newname", "New name"}}));
    EXPECT_EQ(events("Added authpoint: $name").at(0).at("params"), (json::object{{"name", "Added"}}));
    EXPECT_EQ(events("careful").at(0).at("level"), 3);
    // An object without a text gets the substitute message but keeps the level it came with.
    EXPECT_EQ(events("Unspecified message").at(0).at("level"), 4);
    const json::array entries = sim.control("sim.events").as_array();
    // Searched in the full list because events() is given a text and so cannot match the number 7.
    const auto number = std::find_if(entries.begin(), entries.end(),
                                     [](const json::value& event) { return event.at("message") == 7; });
    ASSERT_NE(number, entries.end()) << "the number is the message itself";
    // A message that brings no level of its own is logged with level 2, the level of the
    // confirmation event too.
    EXPECT_EQ(number->at("level"), 2);

    const json::value authpoints = sim.vantic("getModel", {"AuthorizationPoints"});
    std::vector<std::string> labels;
    for (const auto& point : authpoints.as_array()) labels.emplace_back(point.at("label").as_string());
    EXPECT_EQ(labels, (std::vector<std::string>{"Front door", "New name", "Added"}));
    // The new point is the third in the list, after the two that survived; its id is assigned by
    // the server and must be read back before its AOID can be checked.
    const json::value added_id = authpoints.as_array().at(2).at("id");
    EXPECT_EQ(sim.vantic("getAuthorizationPointProperty", {"/Properties/Controller/AOID", added_id}), "a3");
    EXPECT_EQ(accesspoint_value("ID"), "C1");
    EXPECT_EQ(accesspoint_value("AOHash"), "h1");
    const json::value floor = sim.vantic("getUserProperty", {"/Properties/Controller/Floor", "0"});
    ASSERT_TRUE(floor.is_object());
    // The answer's "valueSpec" of 5 has become the default value of the new property.
    EXPECT_EQ(floor.at("defaultValue"), 5);
    // The property with classes 8 was left out: the server knows none under this path, and no
    // event was written for it.
    EXPECT_EQ(sim.vantic("getUserProperty", {"/Properties/Controller/Ignored", "0"}), nullptr);
    // One sync got the scripted answer. The writes that followed changed the dataset, so a second
    // was sent and accepted.
    EXPECT_EQ(syncs().size(), 2u);
}

// The same site as in the mirroring test, where points 3 and 4 are deleted. The first switch
// spares point 3, which has no AOID, and the second point 4, whose a9 the controller does not
// list. The names of a1 and a2 already agree, so all four points stay.
TEST_F(Delivery, KeepSwitchesSpareAuthorizationPointsWithoutOrWithUnknownAoid) {
    add_controller({json::parse(R"({"answer": {
        "result": {"controllerid": "C1", "accessobjectshash": "h1",
                   "accessobjects": [{"aoid": "a1", "name": "Front door"}, {"aoid": "a2", "name": "Old name"}],
                   "properties": null},
        "messages": []}})")});
    start_service({"--keep-default-authpoint", "--keep-inexistent-authpoints"});
    await_events("Updated host: $host");

    EXPECT_TRUE(events("Deleted authpoint: $name").empty());
    EXPECT_EQ(sim.vantic("getModel", {"AuthorizationPoints"}).as_array().size(), 4u);
}

// The empty list of access objects would cost the site its four authorization points if the answer
// were followed. The identity must therefore be compared first, and a mismatch must stop the
// mirroring, the hash and the messages alike.
TEST_F(Delivery, IdentityIsStoredOnceAndAnotherIdentityIsReportedAsMismatch) {
    // Set before the service starts, so the first dataset already contains C0 as the known
    // identity.
    sim.vantic("setAccessPointProperty", {"/Properties/Controller/ID", "C0", "1"});
    add_controller({json::parse(R"({"answer": {
        "result": {"controllerid": "C1", "accessobjectshash": "h1", "accessobjects": [], "properties": []},
        "messages": ["not copied"]}})")});
    start_service();
    await_events("Controller mismatch: $ctrlId1 != $ctrlId2");

    const json::value mismatch = events("Controller mismatch: $ctrlId1 != $ctrlId2").at(0);
    EXPECT_EQ(mismatch.at("params"), (json::object{{"ctrlId1", "C0"}, {"ctrlId2", "C1"}}));
    EXPECT_EQ(mismatch.at("level"), 3);
    // The log has the names filled in, while the event log keeps the template and its parameters
    // apart.
    ASSERT_TRUE(service->wait_for_err("Controller mismatch: C0 != C1\n"));
    EXPECT_EQ(event_messages(), std::vector<std::string>{"Controller mismatch: $ctrlId1 != $ctrlId2"});
    EXPECT_EQ(accesspoint_value("ID"), "C0");
    EXPECT_EQ(accesspoint_value("AOHash"), "");
    EXPECT_EQ(sim.vantic("getModel", {"AuthorizationPoints"}).as_array().size(), 4u);
}

// A result of true would normally confirm the dataset. Without "messages" the answer is reported
// instead, and the dataset must stay unconfirmed.
TEST_F(Delivery, AnswerWithoutMessagesIsAnIllegalResponseAndNotConfirmed) {
    add_controller({json::parse(R"({"answer": {"result": true}})")});
    start_service();
    await_events("Illegal response");

    EXPECT_EQ(event_messages(), std::vector<std::string>{"Illegal response"});
    EXPECT_EQ(events("Illegal response").at(0).at("params"), json::object{});
    // Unconfirmed: the next pass sends the same dataset again.
    sim.control("sim.notify", {json::array{"Codes"}});
    await_events("Updated host: $host");
    EXPECT_EQ(syncs().size(), 2u);
}

// The code -32099 lies in the range that JSON-RPC reserves for errors. Such an answer is final for
// this delivery, unlike a dropped connection or an HTTP error, which are tried again.
TEST_F(Delivery, ProtocolRangeErrorIsReportedWithoutRetry) {
    add_controller({json::parse(R"({"error": {"code": -32099, "message": "controller busy"}})")});
    start_service();
    await_events("Sync Error: $error");

    const json::value error = events("Sync Error: $error").at(0);
    EXPECT_EQ(error.at("params"), (json::object{{"error", "controller busy"}}));
    EXPECT_EQ(error.at("sourceId"), "1");
    EXPECT_EQ(error.at("level"), 3);
    // A retried delivery would report only after its fifth attempt.
    EXPECT_EQ(syncs().size(), 1u);
    EXPECT_TRUE(events("Updated host: $host").empty());
}

// The message contains a line break followed by words in the form of the service's own error line.
// Printed as it is, it would look like a second, genuine entry.
TEST_F(Delivery, ControllerTextCannotForgeALineOfTheLog) {
    const std::string forged = "busy\nError: forged line (Version: 1.1.6)";
    add_controller({json::object{{"error", json::object{{"code", -32099}, {"message", forged}}}}});
    start_service();
    await_events("Sync Error: $error");

    EXPECT_EQ(events("Sync Error: $error").at(0).at("params"), (json::object{{"error", forged}}))
        << "the server's event log gets the text as it is";
    // In the log the break appears as a backslash and an "n", so the whole text stays on one line;
    // the doubled backslash here stands for that.
    ASSERT_TRUE(service->wait_for_err("Sync Error: busy\\nError: forged line (Version: 1.1.6)\n")) << service->err();
    // The search text starts with a real line break and so finds the words only at the beginning
    // of a line, not within the escaped text.
    EXPECT_EQ(service->err().find("\nError: forged line"), std::string::npos) << service->err();
}

// Access point 1 has a working controller, 2 a malformed host, 3 and 4 share one, and 5 has none
// set. Faulty hosts are reported with the id of their access point, and they must not keep 1 from
// being served.
TEST_F(Delivery, InvalidAndSharedHostsAreReportedPerAccessPointWhileOthersAreServed) {
    add_controller();
    // Read back after the controller was added, so the copy holds the Host value of access point
    // 1; setting the site from site_document again would lose it.
    json::value site = sim.control("sim.getSite");
    json::array& accesspoints = site.at("models").at("AccessPoints").as_array();
    for (const char* id : {"2", "3", "4", "5"}) {
        accesspoints.push_back(json::object{{"id", id}, {"label", "Extra"}, {"function", 2}});
    }
    sim.control("sim.setSite", {site});
    // Access point 5 is left out and keeps the default, which is reported below as the invalid
    // host "unconfigured".
    for (const auto& [id, value] : std::vector<std::pair<std::string, std::string>>{
             {"2", "not a host!"}, {"3", "127.0.0.1:10"}, {"4", "127.0.0.1:10"}}) {
        sim.vantic("setAccessPointProperty", {"/Properties/Controller/Host", json::value(value), json::value(id)});
    }
    start_service();
    await_events("Updated host: $host");
    // Two events for one shared host, since both access points concerned get their own.
    await_events("Multiple accesspoints on the same host: $host", 2);

    std::vector<std::string> invalid;
    for (const auto& event : events("Invalid host: $host")) {
        invalid.push_back(std::string(event.at("sourceId").as_string()) + " " +
                          std::string(event.at("params").at("host").as_string()));
    }
    EXPECT_EQ(invalid, (std::vector<std::string>{"2 not a host!", "5 unconfigured"}));
    std::vector<std::string> shared;
    for (const auto& event : events("Multiple accesspoints on the same host: $host")) {
        shared.push_back(std::string(event.at("sourceId").as_string()) + " " +
                         std::string(event.at("params").at("host").as_string()));
    }
    EXPECT_EQ(shared, (std::vector<std::string>{"3 127.0.0.1:10", "4 127.0.0.1:10"}));
    EXPECT_NE(service->err().find("Data error: invalid host\n"), std::string::npos);
    EXPECT_NE(service->err().find("Data error: multiple accesspoints on the same host\n"), std::string::npos);
}

// An error in one pass must not end the service. The first pass breaks off in the property setup,
// before any delivery; the next one, started by the notification, finds the failure used up and
// delivers.
TEST_F(Delivery, FailedDispatchPassIsReportedAndTheNextPassDelivers) {
    add_controller();
    // The property bootstrap always asks for the Controller folder first.
    sim.control("sim.fail", {"Vantic.setUserProperty", -32000, "database locked"});
    start_service();
    ASSERT_TRUE(service->wait_for_err("Exception in callback: database locked\n")) << service->err();
    // No dataset may go out from a pass whose property setup failed.
    EXPECT_TRUE(syncs().empty());

    sim.control("sim.notify", {json::array{"Codes"}});
    await_events("Updated host: $host");
    EXPECT_EQ(syncs().size(), 1u);
}

// A delivery waiting for its retry must be dropped once its host is gone, and quietly: this is no
// failed delivery that the event log should show.
TEST_F(Delivery, VanishedHostStopsItsWaitingJobWithoutSyncError) {
    // The first attempt fails; its retry would come 2 s later.
    add_controller({json::parse(R"({"drop": true, "count": -1})")});
    start_service();
    ASSERT_TRUE(eventually([&] { return !syncs().empty(); })) << service->err();
    ASSERT_TRUE(service->wait_for_err("Retrying update_controller after 2.0 seconds")) << service->err();
    // Remembers the length of the log so far. The search below starts there and cannot be
    // satisfied by the pass that started the delivery.
    const std::size_t passes = service->err().size();

    // Access point 1 stops being a controller: its host leaves the table.
    sim.vantic("setModel", {"AccessPoints", json::object{{"id", "1"}, {"function", 1}}});
    ASSERT_TRUE(eventually([&] {
        return service->err().find("update_controllers\n", passes) != std::string::npos;
    })) << service->err();
    // Past the time at which the retry was due.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(syncs().size(), 1u) << service->err();
    EXPECT_TRUE(events("Sync Error: $error").empty());
}

// A controller that sends its answer a byte every half second holds the
// blocking loop only for a window of the time-out: the attempt is given up as
// too slow and the retry delivers.
TEST_F(Delivery, TricklingControllerIsGivenUpAfterAWindowOfTheTimeOutAndTheRetryDelivers) {
    add_controller({json::parse(R"({"bytePauseMs": 500})")});
    start_service({"--client-timeout", "1"});
    await_events("Updated host: $host");

    const json::array received = syncs();
    // The slow answer is scripted once; the second attempt meets a controller that accepts the
    // dataset at normal speed.
    ASSERT_EQ(received.size(), 2u) << service->err();
    // Measured between the arrivals of the two datasets at the controller. The window of 1 s and
    // the pause of 2 s give 3000 ms, plus up to 500 for the next byte; the lower bound leaves 100
    // ms of tolerance. The upper bound fails a service that reads to the end, as even 30 bytes
    // would take 15 s.
    const auto between = received[1].at("monotonicMs").to_number<std::int64_t>() -
                         received[0].at("monotonicMs").to_number<std::int64_t>();
    // A window of 1 s, the next byte that shows it, and the 2 s before the retry.
    EXPECT_GE(between, 2900);
    EXPECT_LT(between, 6000);
    EXPECT_NE(service->err().find("Retrying update_controller after 2.0 seconds"), std::string::npos)
        << service->err();
    EXPECT_TRUE(events("Sync Error: $error").empty());
}

// The null check comes first because a std::string must not be built from a null pointer. Five
// attempts have four pauses between them; with the first at 2 s, doubling gives 2 + 4 + 8 + 16,
// the 30 s named here.
TEST_F(Delivery, FiveFailedAttemptsEndInOneSyncError) {
    if (std::getenv("QUARNSYNC_SLOW_TESTS") == nullptr || std::string(std::getenv("QUARNSYNC_SLOW_TESTS")) != "1") {
        GTEST_SKIP() << "takes 30 s; set QUARNSYNC_SLOW_TESTS=1";
    }
    add_controller({json::parse(R"({"httpStatus": 500, "body": "down", "count": -1})")});
    start_service();
    // Has its own limit of 60 s, twice the expected duration, instead of the default wait that
    // await_events() uses.
    ASSERT_TRUE(eventually([&] { return !events("Sync Error: $error").empty(); }, std::chrono::seconds(60)))
        << service->err();

    EXPECT_EQ(syncs().size(), 5u);
    const std::string text(events("Sync Error: $error").at(0).at("params").at("error").as_string());
    // Fixes just the beginning of the text; what follows the bracket is left open.
    EXPECT_EQ(text.rfind("Max number of attempts reached (", 0), 0u) << text;
}

}  // namespace
