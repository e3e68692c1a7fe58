// Every orderly end of the service while deliveries take time: the call in
// progress gives way, no attempt or retry wait starts after the end, the
// unregister pair goes out once, and the process ends promptly, on the blocking
// path (one delivery at a time) and on the parallel one.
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

constexpr const char* controller_password = "default-ctl-secret";

// Four controller access points with one authorization point and one right each.
json::value site() {
    json::array accesspoints, authpoints, rights, aoids;
    for (int id = 1; id <= 4; ++id) {
        const std::string key = std::to_string(id);
        accesspoints.push_back(json::object{{"id", key}, {"label", "Door " + key}, {"function", 2}});
        authpoints.push_back(json::object{{"id", key}, {"label", "Point " + key}, {"accessPointId", key}});
        rights.push_back(json::object{{"id", key},
                                      {"userId", "1"},
                                      {"authorizationPointId", key},
                                      {"timeProfileId", "0"},
                                      {"validFrom", nullptr},
                                      {"validTo", nullptr}});
        aoids.push_back(json::object{
            {"owner", "authPoint"}, {"path", "/Properties/Controller/AOID"}, {"id", key}, {"value", "a" + key}});
    }
    json::value document = testing_support::controller_site(R"json({
      "models": {
        "UsersGroups": [{"id": "1", "label": "Alice", "class": 1}],
        "HolidayCalendars": [{"id": "1", "label": "Default"}]
      }
    })json");
    json::object& models = document.at("models").as_object();
    models["AccessPoints"] = std::move(accesspoints);
    models["AuthorizationPoints"] = std::move(authpoints);
    models["Rights"] = std::move(rights);
    document.as_object()["propertyValues"] = std::move(aoids);
    return document;
}

// How the controllers behave.
struct Controllers {
    std::string name;
    json::value step;
    // The calls (over all controllers) to wait for before the end, on one
    // delivery at a time and on four.
    std::size_t calls_before_end_serial;
    std::size_t calls_before_end_parallel;
};

// How the service is told to end, and whether it then unregisters.
struct Ending {
    std::string name;
    std::function<void(Simulator&, Process&)> end;
    bool unregisters;
};

struct StopCase {
    Ending ending;
    Controllers controllers;
    std::size_t parallel;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.ending.name << '/' << c.controllers.name << '/' << c.parallel;
}

const Controllers silent{"Silent", json::parse(R"({"hang": true, "count": -1})"), 1, 4};
// Calls that take a while, each answered in the end.
const Controllers slow{"Slow", json::parse(R"({"delayMs": 3000, "count": -1})"), 1, 4};
// Calls that fail at once: the deliveries are in their waits between attempts
// (every first attempt made; on four at a time, every second one).
const Controllers failing{"Failing", json::parse(R"({"httpStatus": 500, "body": "down", "count": -1})"), 4, 8};

const Ending quit{"Quit", [](Simulator& sim, Process&) { sim.control("sim.aboutToQuit"); }, true};
const Ending close_channel{"Close", [](Simulator& sim, Process&) { sim.control("sim.close"); }, false};
const Ending interrupt{"Interrupt", [](Simulator&, Process& service) { service.signal(SIGINT); }, true};
const Ending terminate{"Terminate", [](Simulator&, Process& service) { service.signal(SIGTERM); }, true};

class ServiceStop : public testing::TestWithParam<StopCase> {
protected:
    ServiceStop() { sim.control("sim.setSite", {site()}); }

    std::vector<std::string> add_controllers(const json::value& step) {
        std::vector<std::string> hosts;
        for (const char* accesspoint_id : {"1", "2", "3", "4"}) {
            hosts.emplace_back(
                sim.control("sim.addController", {json::object{{"accessPointId", accesspoint_id},
                                                               {"script", json::array{}},
                                                               {"default", step}}})
                    .as_string());
        }
        return hosts;
    }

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

    std::size_t calls() const { return sim.control("sim.syncs", {nullptr, true}).as_array().size(); }

    // How often each method went out on the service's channels.
    std::size_t sent(std::string_view method) const {
        std::size_t count = 0;
        for (const auto& channel : sim.channels()) {
            const auto methods = sim.frame_methods(channel);
            count += static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
        }
        return count;
    }

    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string(), "--controller-password", controller_password}};
    std::unique_ptr<Process> service;
};

TEST_P(ServiceStop, CallInProgressGivesWayAndNothingStartsAfterTheEnd) {
    const StopCase& c = GetParam();
    add_controllers(c.controllers.step);
    start_service(c.parallel, 3600);
    const std::size_t wanted =
        c.parallel == 1 ? c.controllers.calls_before_end_serial : c.controllers.calls_before_end_parallel;
    ASSERT_TRUE(eventually([&] { return calls() >= wanted; }, std::chrono::seconds(30))) << service->err();

    const std::size_t calls_at_end = calls();
    const auto ended_at = std::chrono::steady_clock::now();
    c.ending.end(sim, *service);
    const std::optional<int> status = service->wait(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - ended_at;

    ASSERT_EQ(status, 0) << service->err();
    // Ends within 2 s; the bound has room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(4)) << service->err();
    EXPECT_EQ(calls(), calls_at_end) << "an attempt started after the end\n" << service->err();
    const std::size_t pairs = c.ending.unregisters ? 1 : 0;
    EXPECT_EQ(sent("unregisterObserver"), pairs) << service->err();
    EXPECT_EQ(sent("unregisterExtension"), pairs) << service->err();
    EXPECT_EQ(service->err().find("Sync Error"), std::string::npos) << service->err();
}

std::vector<StopCase> stop_cases() {
    std::vector<StopCase> cases;
    for (const Ending& ending : {quit, close_channel, interrupt, terminate}) {
        for (const Controllers& controllers : {silent, slow, failing}) {
            for (const std::size_t parallel : {std::size_t{1}, std::size_t{4}}) {
                cases.push_back({ending, controllers, parallel});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ways, ServiceStop, testing::ValuesIn(stop_cases()),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             const StopCase& c = info.param;
                             return c.ending.name + c.controllers.name + (c.parallel == 1 ? "OneAtATime" : "Parallel");
                         });

// A server that stops answering (frozen, as under SIGSTOP) holds neither the
// unregister nor the channel's close for long.
class FrozenServerStop : public ServiceStop {
protected:
    ~FrozenServerStop() override { sim.process().signal(SIGCONT); }
};

TEST_P(FrozenServerStop, EndsWithinFiveSeconds) {
    const bool during_call = GetParam().controllers.name == silent.name;
    if (during_call) add_controllers(silent.step);
    start_service(GetParam().parallel, 3600);
    if (during_call) {
        ASSERT_TRUE(eventually([&] { return calls() >= 1; }, std::chrono::seconds(30))) << service->err();
    } else {
        ASSERT_TRUE(service->wait_for_err("update_controllers")) << service->err();
    }

    sim.process().signal(SIGSTOP);
    const auto ended_at = std::chrono::steady_clock::now();
    service->signal(SIGTERM);
    const std::optional<int> status = service->wait(std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - ended_at;
    sim.process().signal(SIGCONT);

    ASSERT_TRUE(status.has_value()) << service->err();
    EXPECT_LT(took, std::chrono::seconds(7)) << service->err();
}

INSTANTIATE_TEST_SUITE_P(Ways, FrozenServerStop,
                         testing::Values(StopCase{terminate, {"Idle", {}, 0, 0}, 1}, StopCase{terminate, silent, 1},
                                         StopCase{terminate, silent, 4}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return info.param.controllers.name + (info.param.parallel == 1 ? "OneAtATime" : "Parallel");
                         });

}  // namespace

namespace {

// A server that dies while a fetch waits for its answer: the service ends
// with one error line, and it names the cause, not the cancellation of the
// notification session that follows it.
TEST_F(ServiceStop, ServerDyingDuringAFetchEndsWithOneLineNamingTheCause) {
    start_service(1, 3600);
    ASSERT_TRUE(service->wait_for_err("update_controllers")) << service->err();
    sim.control("sim.clear");
    sim.control_named("sim.fail", {{"method", "Vantic.getModel"}, {"hang", true}, {"count", -1}});
    sim.control("sim.notify", {json::array{"Codes"}});
    ASSERT_TRUE(eventually([&] {
        const json::value calls = sim.control("sim.calls", {"Vantic.getModel"});
        for (const auto& call : calls.as_array()) {
            if (call.at("params").at(0) == "Codes") return true;
        }
        return false;
    })) << service->err();

    sim.process().signal(SIGKILL);
    ASSERT_EQ(service->wait(std::chrono::seconds(10)), 1) << service->err();
    const std::string err = service->err();
    std::vector<std::string> error_lines;
    for (std::size_t at = err.find("Error: "); at != std::string::npos; at = err.find("Error: ", at + 1)) {
        if (at == 0 || err[at - 1] == '\n') error_lines.push_back(err.substr(at, err.find('\n', at) - at));
    }
    ASSERT_EQ(error_lines.size(), 1u) << err;
    EXPECT_NE(error_lines[0].find("127.0.0.1:" + std::to_string(sim.port())), std::string::npos) << err;
    EXPECT_EQ(error_lines[0].find("Operation canceled"), std::string::npos) << err;
}

}  // namespace
