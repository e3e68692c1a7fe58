// Parallel deliveries end to end: quarnsync with --parallel-deliveries against
// vantic-sim's HTTPS controllers, some of which never answer.
#include "support/controller_site.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;

// Runs quarnsync against simulated controllers that hang, answer late or fail, and checks how
// deliveries to one host affect those to another. The fixture first gives the simulator a small
// site; a test then adds controllers with scripted answers, starts the service with a number of
// parallel deliveries and a client time-out, and polls the simulator's record of calls and events.
// Controllers are added before the start, so the first pass already finds them. A service that
// still exists at the end is told to quit and must exit with 0.
constexpr const char* controller_password = "default-ctl-secret";

// Two controller access points, "1" and "2", with one authorization point each.
constexpr const char* site_document = R"json({
  "models": {
    "AccessPoints": [{"id": "1", "label": "Dead", "function": 2}, {"id": "2", "label": "Live", "function": 2}],
    "AuthorizationPoints": [
      {"id": "1", "label": "Front", "accessPointId": "1"},
      {"id": "2", "label": "Back", "accessPointId": "2"}
    ],
    "UsersGroups": [{"id": "1", "label": "Alice", "class": 1}],
    "Codes": [{"id": "1", "userId": "1", "code": "482913", "description": "PIN", "validFrom": null, "validTo": null}],
    "Rights": [{"id": "1", "userId": "1", "authorizationPointId": "1", "timeProfileId": "0",
                "validFrom": null, "validTo": null},
               {"id": "2", "userId": "1", "authorizationPointId": "2", "timeProfileId": "0",
                "validFrom": null, "validTo": null}],
    "HolidayCalendars": [{"id": "1", "label": "Default"}]
  },
  "propertyValues": [
    {"owner": "authPoint", "path": "/Properties/Controller/AOID", "id": "1", "value": "a1"},
    {"owner": "authPoint", "path": "/Properties/Controller/AOID", "id": "2", "value": "b1"}
  ]
})json";

// The count of -1 keeps the controller silent on every call, not just the first.
const json::value never_answer = json::parse(R"({"hang": true, "count": -1})");

class ParallelDelivery : public ::testing::Test {
protected:
    // The site must be in place before a test adds controllers, since those refer to its access
    // points by id.
    ParallelDelivery() { sim.control("sim.setSite", {testing_support::controller_site(site_document)}); }

    // Unlike a check for a running process, this looks only at the pointer. A test that has ended
    // the service itself must reset it, as CancelsCallsInFlightAndEndsAtOnce does.
    ~ParallelDelivery() override {
        if (service) {
            sim.control("sim.aboutToQuit");
            EXPECT_EQ(service->wait(), 0) << service->err();
        }
    }

    // A controller for the access point; it answers from `script`, then with `then`.
    std::string add_controller(std::string_view accesspoint_id, json::array script = {},
                               json::value then = json::parse(R"({"answer": {"result": true, "messages": []}})")) {
        // The simulator chooses the host and returns it; tests keep it as the key for syncs().
        return std::string(sim.control("sim.addController", {json::object{{"accessPointId", accesspoint_id},
                                                                          {"script", std::move(script)},
                                                                          {"default", std::move(then)}}})
                               .as_string());
    }

    // The time-out is in seconds. Tests that pass 600 or more rule it out as the reason for any
    // progress, because their own waits end long before.
    void start_service(std::size_t parallel, long client_timeout) {
        const std::vector<std::string> args{"--host", sim.address(), "-p", std::string(Simulator::password),
                                            "-l", "DEBUG", "--delay", "100",
                                            "--client-timeout", std::to_string(client_timeout),
                                            "--parallel-deliveries", std::to_string(parallel)};
        service = std::make_unique<Process>(
            testing_support::quarnsync_binary(), args,
            testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt},
                                             {"QUARNSYNC_CONTROLLER_CA_FILE", certs.ca_file()},
                                             {"QUARNSYNC_CONTROLLER_PASSWORD", controller_password}}});
    }

    // Whole events are returned, so that a test can look at their parameters and not only count
    // them.
    json::array events(std::string_view message) const {
        json::array matching;
        const json::value all = sim.control("sim.events");
        for (const auto& event : all.as_array()) {
            if (event.at("message") == json::value(message)) matching.push_back(event);
        }
        return matching;
    }

    // The events with this template about the access point.
    std::size_t count_events(std::string_view message, std::string_view accesspoint_id) const {
        std::size_t count = 0;
        // The comparison is true or false and adds 1 or 0. The ids are JSON strings, so the access
        // point is given as "1" and not as a number.
        for (const auto& event : events(message)) count += event.at("sourceId") == json::value(accesspoint_id);
        return count;
    }

    json::array syncs(const std::string& host) const {
        return sim.control("sim.syncs", {json::value(host), json::value(true)}).as_array();
    }

    void await(const std::function<bool()>& condition, const std::string& what,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // A failed ASSERT leaves only this helper, and the test itself goes on. Code after it that
        // indexes into a list should check the list first.
        ASSERT_TRUE(eventually(condition, timeout)) << what << "\n" << (service ? service->err() : std::string());
    }

    // The simulator reads the certificates' directory when it starts, so this member has to come
    // first.
    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string(), "--controller-password", controller_password}};
    std::unique_ptr<Process> service;
};

// The time-out of 600 s is far beyond the wait of 20 s, so the live controller can be confirmed in
// time only while the other call is still open.
TEST_F(ParallelDelivery, DeadControllerDoesNotHoldUpALiveOne) {
    const std::string dead = add_controller("1", {}, never_answer);
    const std::string live = add_controller("2");
    start_service(4, 600);
    await([&] { return count_events("Updated host: $host", "2") == 1; }, "the live controller is not served");

    EXPECT_EQ(syncs(dead).size(), 1u) << "the dead controller's call is still in flight";
    EXPECT_EQ(service->err().find("update_controller raised exception"), std::string::npos) << service->err();
    EXPECT_EQ(count_events("Updated host: $host", "1"), 0u);
}

// The counterpart of the test above: the same two controllers, but one delivery at a time and a
// time-out of 2 s.
TEST_F(ParallelDelivery, WithOneDeliveryAtATimeTheLiveControllerWaitsForTheDeadOnesTimeOut) {
    const std::string dead = add_controller("1", {}, never_answer);
    const std::string live = add_controller("2");
    start_service(1, 2);
    await([&] { return count_events("Updated host: $host", "2") == 1; }, "the live controller is not served");

    const json::array dead_syncs = syncs(dead);
    // The next lines take the first entry, so an empty list must stop the test here.
    ASSERT_FALSE(dead_syncs.empty());
    const json::value live_sync = syncs(live).at(0);
    // The dead controller comes first in the table; its call blocks the loop
    // until the client time-out of 2 s.
    EXPECT_GE(live_sync.at("monotonicMs").to_number<double>() - dead_syncs.at(0).at("monotonicMs").to_number<double>(),
              1900.0);
}

// Three calls are expected: the first with the old code, the second with the changed code 777111,
// and a third because the answer to the second renamed the authorization point, which changes the
// dataset again. The script covers the first two; the third gets the default answer.
TEST_F(ParallelDelivery, DatasetChangedWhileTheCallIsInFlightEndsWithTheNewerOneConfirmed) {
    // The first answer comes late and would rename the authorization point
    // "First"; the answer to the newer dataset renames it "Second".
    const std::string host = add_controller("1", {json::parse(R"({"delayMs": 10000, "answer": {
            "result": {"controllerid": "C1", "accessobjectshash": "h1",
                       "accessobjects": [{"aoid": "a1", "name": "First"}], "properties": []},
            "messages": ["first answer"]}})"),
                                                  json::parse(R"({"answer": {
            "result": {"controllerid": "C1", "accessobjectshash": "h2",
                       "accessobjects": [{"aoid": "a1", "name": "Second"}], "properties": []},
            "messages": ["second answer"]}})")});
    add_controller("2");
    start_service(4, 600);
    // The change below must meet a call in flight, so the test waits until the controller has
    // received it. The delay of 10 s then leaves time for the change.
    await([&] { return syncs(host).size() == 1; }, "no first call");

    sim.vantic("setModel", {"Codes", json::object{{"id", "1"}, {"code", "777111"}}});
    await([&] { return count_events("Updated host: $host", "1") == 1; }, "the newer dataset is not confirmed",
          std::chrono::seconds(40));

    const json::array all = sim.control("sim.syncs", {json::value(host)}).as_array();
    // The entries are read by index below, so a different count stops the test here.
    ASSERT_EQ(all.size(), 3u) << service->err();
    EXPECT_EQ(all.at(1).at("params").at("codes").at("1").at("code"), "777111");
    EXPECT_EQ(all.at(2).at("params").at("codes").at("1").at("code"), "777111");
    EXPECT_EQ(all.at(2).at("params").at("authpoints").at("1").at("label"), "Second");
    EXPECT_TRUE(events("first answer").empty()) << "the superseded answer must not be written back";
    EXPECT_EQ(events("second answer").size(), 1u);
    const json::array renames = events("Updated authpoint: $name => $newname");
    // One rename only: neither the late first answer nor the third call may cause another.
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames.at(0).at("params").at("newname"), "Second");
    // The stored hash is that of the second answer; h1 here would mean that the superseded one was
    // written back.
    EXPECT_EQ(sim.vantic("getAccessPointProperty", {"/Properties/Controller/AOHash", "1"}), "h2");
    EXPECT_EQ(sim.vantic("getModel", {"AuthorizationPoints"}).as_array().at(0).at("label"), "Second");
}

TEST_F(ParallelDelivery, FiveFailedAttemptsEndInOneSyncErrorPerHost) {
    // The null check must come first, as a std::string cannot be built from a null pointer.
    if (std::getenv("QUARNSYNC_SLOW_TESTS") == nullptr || std::string(std::getenv("QUARNSYNC_SLOW_TESTS")) != "1") {
        GTEST_SKIP() << "takes 30 s; set QUARNSYNC_SLOW_TESTS=1";
    }
    const json::value failing = json::parse(R"({"httpStatus": 500, "body": "down", "count": -1})");
    const std::string first = add_controller("1", {}, failing);
    const std::string second = add_controller("2", {}, failing);
    start_service(4, 600);
    // The attempts take about 30 s, so the limit is twice that.
    await([&] { return events("Sync Error: $error").size() == 2; }, "no Sync Error for each host",
          std::chrono::seconds(60));

    // Five calls per host show that the hosts count their attempts separately, even though they
    // fail at the same time.
    EXPECT_EQ(syncs(first).size(), 5u);
    EXPECT_EQ(syncs(second).size(), 5u);
    for (const char* accesspoint_id : {"1", "2"}) {
        EXPECT_EQ(count_events("Sync Error: $error", accesspoint_id), 1u) << accesspoint_id;
    }
    const std::string text(events("Sync Error: $error").at(0).at("params").at("error").as_string());
    // rfind from position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(text.rfind("Max number of attempts reached (HTTP status 500 from ", 0), 0u) << text;
}

// How the service is told to end.
struct Ending {
    std::string name;
    // Both the simulator and the process are passed, because the quit announcement goes through
    // one and the signal to the other.
    std::function<void(Simulator&, Process&)> end;
};

// gtest finds this function by the type of its argument and uses it to print the parameter;
// without it the bytes of the struct would be shown.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class OrderlyEnd : public ParallelDelivery, public testing::WithParamInterface<Ending> {};

TEST_P(OrderlyEnd, CancelsCallsInFlightAndEndsAtOnce) {
    const std::string first = add_controller("1", {}, never_answer);
    const std::string second = add_controller("2", {}, never_answer);
    start_service(4, 3600);
    // Both calls must be open before the end is asked for; otherwise the test could pass with
    // nothing to cancel.
    await([&] { return syncs(first).size() == 1 && syncs(second).size() == 1; }, "no calls in flight");

    GetParam().end(sim, *service);
    // Well within the client time-out of an hour.
    EXPECT_EQ(service->wait(std::chrono::seconds(10)), 0) << service->err();
    // A cancelled call is not a failed one: it is neither reported nor tried again.
    EXPECT_TRUE(events("Sync Error: $error").empty());
    EXPECT_EQ(syncs(first).size(), 1u);
    // The exit has been checked above, and the empty pointer keeps the destructor from asking for
    // it again.
    service.reset();
}

// The names become part of the test names, so they may hold only letters and digits and must
// differ.
INSTANTIATE_TEST_SUITE_P(
    Ways, OrderlyEnd,
    testing::Values(Ending{"QuitAnnouncement", [](Simulator& sim, Process&) { sim.control("sim.aboutToQuit"); }},
                    Ending{"Interrupt", [](Simulator&, Process& service) { service.signal(SIGINT); }}),
    [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

}  // namespace
