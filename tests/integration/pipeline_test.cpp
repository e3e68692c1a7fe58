// The data pipeline of the service against a simulated management server,
// both as processes over real sockets: which models are fetched when, and how
// a failure in the pipeline ends the service.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;
using FetchCounts = std::map<std::string, int>;

// Logged once per assembly of the controller table, whoever consumes it.
const std::string table_line = "\ncombine_controllers\n";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class Pipeline : public ::testing::Test {
protected:
    std::unique_ptr<Process> start_service(const std::string& delay_ms, const std::string& level = "DEBUG") {
        const std::vector<std::string> args{
            "--host", server.address(), "-p",    std::string(Simulator::password), "-l",
            level,    "--delay",        delay_ms};
        return std::make_unique<Process>(testing_support::quarnsync_binary(), args,
                                         testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt}}});
    }

    // Waits until the service has logged `count` controller tables.
    void await_tables(Process& service, std::size_t count) {
        ASSERT_TRUE(eventually([&] { return occurrences(service.err(), table_line) >= count; }))
            << "expected " << count << " tables:\n"
            << service.err();
    }

    // The first dispatch pass creates the controller property definitions the
    // site lacks; the server announces them and one more table follows. Waits
    // until that has happened, so that later fetches are the test's own.
    void await_bootstrap(Process& service) {
        ASSERT_TRUE(service.wait_for_err("Data processing: 'Properties'\n")) << service.err();
        await_tables(service, 2);
    }

    // getModel calls per model since the last sim.clear.
    FetchCounts fetch_counts() const {
        FetchCounts counts;
        const json::value calls = server.control("sim.calls", json::array{"Vantic.getModel"});
        for (const auto& call : calls.as_array()) {
            ++counts[std::string(call.at("params").at(0).as_string())];
        }
        return counts;
    }

    std::size_t calls_of(const std::string& method) const {
        return server.control("sim.calls", json::array{json::string(method)}).as_array().size();
    }

    void notify(const std::string& model) const {
        server.control("sim.notify", json::array{json::array{json::string(model)}});
    }

    void quit(Process& service) const {
        server.control("sim.aboutToQuit");
        EXPECT_EQ(service.wait(), 0) << service.err();
    }

    Simulator server;
};

TEST_F(Pipeline, StartFetchesEveryObservedModelOnceAndAuthorizationPointsOnceForBothUses) {
    auto service = start_service("300");
    await_tables(*service, 1);

    const FetchCounts expected{
        {"AccessPoints", 1},
        {"AuthorizationPoints", 1},
        {"Rights", 1},
        {"UsersGroups", 1},
        {"UserGroupRelations", 1},
        {"TimeProfiles", 1},
        {"TimeSlots", 1},
        {"Holidays", 1},
        {"HolidayCalendars", 1},
        {"Codes", 1},
        {"Media", 1},
        {"Properties", 1},
        {"PropertyValueSpecs", 1},
        {"UserPropertyData", 1},
        {"AccessPointPropertyData", 1},
        {"AuthPointPropertyData", 1},
    };
    EXPECT_EQ(fetch_counts(), expected);
    EXPECT_EQ(calls_of("Vantic.getMapping"), 1u);
    EXPECT_EQ(calls_of("Vantic.getSystemProperty"), 1u);
    EXPECT_EQ(occurrences(service->err(), table_line), 1u) << "one table for all initial fetches";
    quit(*service);
}

TEST_F(Pipeline, BurstFetchesEachNamedModelOnceAfterTheIdleTime) {
    // The idle time only has to outlast four control calls in a row.
    auto service = start_service("2000");
    await_bootstrap(*service);
    server.control("sim.clear");
    for (const char* model : {"Rights", "Codes", "Rights", "Codes"}) notify(model);
    await_tables(*service, 3);

    EXPECT_EQ(fetch_counts(), (FetchCounts{{"Codes", 1}, {"Rights", 1}}));
    EXPECT_EQ(occurrences(service->err(), "Data processing: 'Rights'\n"), 1u);
    EXPECT_EQ(occurrences(service->err(), "Data received: 'Rights'\n"), 2u);
    quit(*service);
}

TEST_F(Pipeline, RelationsBetweenAuthorizationPointsFetchNothing) {
    auto service = start_service("300");
    await_bootstrap(*service);
    server.control("sim.clear");
    notify("AuthorizationPointRelations");
    ASSERT_TRUE(service->wait_for_err("Data processing: 'AuthorizationPointRelations'\n"));
    // A later batch shows that the relations' batch has been handled everywhere.
    notify("Codes");
    await_tables(*service, 3);

    EXPECT_EQ(fetch_counts(), (FetchCounts{{"Codes", 1}}));
    EXPECT_EQ(occurrences(service->err(), table_line), 3u);
    quit(*service);
}

struct PipelineFailure {
    std::string name;
    std::function<void(const Simulator&)> cause;
    std::string error_line;
};

class PipelineFailureEnd : public Pipeline, public ::testing::WithParamInterface<PipelineFailure> {};

TEST_P(PipelineFailureEnd, UnregistersAndLogsTheErrorAfterShutdownWithStatusOne) {
    auto service = start_service("200", "INFO");
    ASSERT_TRUE(eventually([&] {
        const json::array channels = server.channels();
        return calls_of("Vantic.getModel") >= 16 && channels.size() == 1 &&
               server.frame_methods(channels[0]).size() >= 2;
    })) << service->err();
    GetParam().cause(server);

    EXPECT_EQ(service->wait(), 1);
    const json::array channels = server.channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(server.frame_methods(channels[0]),
              (std::vector<std::string>{"registerObserver", "registerExtension", "unregisterObserver",
                                        "unregisterExtension"}));
    const std::string log = service->err();
    EXPECT_EQ(occurrences(log, "\nError: "), 1u) << log;
    // Logged once the loop is closed: nothing follows it.
    const std::string last_line = GetParam().error_line + "\n";
    ASSERT_GE(log.size(), last_line.size()) << log;
    EXPECT_EQ(log.substr(log.size() - last_line.size()), last_line) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PipelineFailureEnd,
    ::testing::Values(
        PipelineFailure{"RowWithoutRequiredField",
                        [](const Simulator& server) {
                            server.control(
                                "sim.setModel",
                                json::array{"TimeSlots",
                                            json::array{json::object{{"id", "9"}, {"timeProfileId", "1"}}}});
                        },
                        "Error: TimeSlots row '9': missing field 'endTime' (Version: 1.1.6)"},
        PipelineFailure{
            "FailingFetch",
            [](const Simulator& server) {
                server.control("sim.fail", json::array{"Vantic.getModel", -32000, "database locked", 1});
                server.control("sim.notify", json::array{json::array{"Codes"}});
            },
            "Error: database locked (Version: 1.1.6)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
