// The data pipeline of the service against a simulated management server,
// both as processes over real sockets: which models are fetched when, and how
// a failure in the pipeline ends the service.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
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

// Counts matches that do not overlap, as each search goes on behind the last match: "aa" occurs
// once in "aaa". `part` must not be empty, because the search would then stay in place for ever.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class Pipeline : public ::testing::Test {
protected:
    // The delay is the quiet time in milliseconds before received notifications are processed as
    // one batch. The DEBUG default serves tests that follow the pipeline through its log; the
    // failure tests ask for INFO.
    std::unique_ptr<Process> start_service(const std::string& delay_ms, const std::string& level = "DEBUG") {
        const std::vector<std::string> args{
            "--host", server.address(), "-p",    std::string(Simulator::password), "-l",
            level,    "--delay",        delay_ms};
        return std::make_unique<Process>(testing_support::quarnsync_binary(), args,
                                         testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt}}});
    }

    // Waits until the service has logged `count` controller tables.
    void await_tables(Process& service, std::size_t count) {
        // `count` is a total since the start of the process, as sim.clear does not touch the
        // service's log. "At least" is used because further tables may be logged between two
        // polls.
        ASSERT_TRUE(eventually([&] { return occurrences(service.err(), table_line) >= count; }))
            << "expected " << count << " tables:\n"
            << service.err();
    }

    // The first dispatch pass creates the controller property definitions the
    // site lacks; the server announces them and one more table follows. Waits
    // until that has happened, so that later fetches are the test's own.
    void await_bootstrap(Process& service) {
        // The order matters: the 'Properties' batch shows that the service has seen its own new
        // definitions, and the second table shows that it has finished with them.
        ASSERT_TRUE(service.wait_for_err("Data processing: 'Properties'\n")) << service.err();
        await_tables(service, 2);
    }

    // getModel calls per model since the last sim.clear.
    FetchCounts fetch_counts() const {
        // A model that was not fetched has no entry, so comparing with an expected map also fails
        // on a fetch the test did not foresee.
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

    // Builds a notification that names the model and gives no row, which is enough to have the
    // model fetched again.
    void notify(const std::string& model) const {
        server.control("sim.notify", json::array{json::array{json::string(model)}});
    }

    // The last step of tests that leave the service running. It also proves that whatever they did
    // has not upset an orderly end.
    void quit(Process& service) const {
        server.control("sim.aboutToQuit");
        EXPECT_EQ(service.wait(), 0) << service.err();
    }

    Simulator server;
};

TEST_F(Pipeline, StartFetchesEveryObservedModelOnceAndAuthorizationPointsOnceForBothUses) {
    auto service = start_service("300");
    await_tables(*service, 1);

    // Sixteen of the eighteen observed names. AuthorizationPointRelations leads to no fetch, and
    // SystemPropertyData is no table to fetch: its value comes through getSystemProperty, which is
    // checked below.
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
    // The mapping and the system property are not models, so fetch_counts does not see them and
    // they are counted by method.
    EXPECT_EQ(calls_of("Vantic.getMapping"), 1u);
    EXPECT_EQ(calls_of("Vantic.getSystemProperty"), 1u);
    EXPECT_EQ(occurrences(service->err(), table_line), 1u) << "one table for all initial fetches";
    quit(*service);
}

TEST_F(Pipeline, BurstFetchesEachNamedModelOnceAfterTheIdleTime) {
    // The idle time only has to outlast four control calls in a row.
    auto service = start_service("2000");
    await_bootstrap(*service);
    // Resets the recorded calls, so the counts below start from zero. The log keeps its two
    // start-up tables, which is why the next one is the third.
    server.control("sim.clear");
    // Four notifications for two models, sent within the quiet time of 2000 ms so that they fall
    // into one batch.
    for (const char* model : {"Rights", "Codes", "Rights", "Codes"}) notify(model);
    await_tables(*service, 3);

    EXPECT_EQ(fetch_counts(), (FetchCounts{{"Codes", 1}, {"Rights", 1}}));
    // Two received lines but one processed line for 'Rights': the duplicates are merged between
    // reception and processing.
    EXPECT_EQ(occurrences(service->err(), "Data processing: 'Rights'\n"), 1u);
    EXPECT_EQ(occurrences(service->err(), "Data received: 'Rights'\n"), 2u);
    quit(*service);
}

TEST_F(Pipeline, RelationsBetweenAuthorizationPointsFetchNothing) {
    auto service = start_service("300");
    await_bootstrap(*service);
    server.control("sim.clear");
    notify("AuthorizationPointRelations");
    // Codes must not be announced before this batch has been processed, or both would fall into
    // the same one and the relations would not be tested alone.
    ASSERT_TRUE(service->wait_for_err("Data processing: 'AuthorizationPointRelations'\n"));
    // A later batch shows that the relations' batch has been handled everywhere.
    notify("Codes");
    await_tables(*service, 3);

    EXPECT_EQ(fetch_counts(), (FetchCounts{{"Codes", 1}}));
    // Two tables from the start and one for Codes. The relations' batch must not have added any.
    EXPECT_EQ(occurrences(service->err(), table_line), 3u);
    quit(*service);
}

// `cause` is run against a service that is already up. `error_line` is the full text of the last
// log line without its line end.
struct PipelineFailure {
    std::string name;
    std::function<void(const Simulator&)> cause;
    std::string error_line;
};

// Shows the case's name in messages; the function and the long error line would tell a reader
// little.
void PrintTo(const PipelineFailure& failure, std::ostream* out) { *out << failure.name; }

class PipelineFailureEnd : public Pipeline, public ::testing::WithParamInterface<PipelineFailure> {};

TEST_P(PipelineFailureEnd, UnregistersAndLogsTheErrorAfterShutdownWithStatusOne) {
    auto service = start_service("200", "INFO");
    // Waits for both halves of the start, the sixteen initial fetches and the two registrations.
    // If the failure struck earlier, it would belong to the first pass, or the session might have
    // nothing to unregister.
    ASSERT_TRUE(eventually([&] {
        const json::array channels = server.channels();
        // The size is tested before the first channel is read, so an early poll without channels
        // simply counts as not ready.
        return calls_of("Vantic.getModel") >= 16 && channels.size() == 1 &&
               server.frame_methods(channels[0]).size() >= 2;
    })) << service->err();
    GetParam().cause(server);

    EXPECT_EQ(service->wait(), 1);
    const json::array channels = server.channels();
    ASSERT_EQ(channels.size(), 1u);
    // The channel itself is intact when the pipeline fails, so the session still takes its leave
    // in full before the process ends with 1.
    EXPECT_EQ(server.frame_methods(channels[0]),
              (std::vector<std::string>{"registerObserver", "registerExtension", "unregisterObserver",
                                        "unregisterExtension"}));
    const std::string log = service->err();
    // The leading line break ties the match to the start of a line, so "Error: " inside another
    // message is not counted.
    EXPECT_EQ(occurrences(log, "\nError: "), 1u) << log;
    // Logged once the loop is closed: nothing follows it.
    const std::string last_line = GetParam().error_line + "\n";
    // Must come before the subtraction: with a shorter log the unsigned difference would wrap
    // around and substr would throw.
    ASSERT_GE(log.size(), last_line.size()) << log;
    EXPECT_EQ(log.substr(log.size() - last_line.size()), last_line) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PipelineFailureEnd,
    ::testing::Values(
        PipelineFailure{"RowWithoutRequiredField",
                        [](const Simulator& server) {
                            // The new row has an id and a profile but none of its times. No
                            // sim.notify follows here, so the change of the model itself has to
                            // reach the service.
                            server.control(
                                "sim.setModel",
                                json::array{"TimeSlots",
                                            json::array{json::object{{"id", "9"}, {"timeProfileId", "1"}}}});
                        },
                        "Error: TimeSlots row '9': missing field 'endTime' (Version: 1.1.6)"},
        PipelineFailure{
            "FailingFetch",
            [](const Simulator& server) {
                // The failure is armed before the notification, since the notification is what
                // sets off the fetch that has to meet it.
                server.control("sim.fail", json::array{"Vantic.getModel", -32000, "database locked", 1});
                server.control("sim.notify", json::array{json::array{"Codes"}});
            },
            "Error: database locked (Version: 1.1.6)"}),
    [](const auto& info) { return info.param.name; });

// The first pass at start-up fails: before any delivery, while the
// notification session connects or has just registered. It ends as a failure
// in a later pass does, promptly and once.
struct FirstPassFailure {
    std::string name;
    // Unlike the cause of a PipelineFailure, this one is run before the service starts, so the
    // first fetches already meet it.
    std::function<void(const Simulator&)> cause;
    // A part of the error line's text that names what failed.
    std::string error_part;
};

// Replaces a model's rows before the service starts.
void set_rows(const Simulator& server, const char* model, json::array rows) {
    // The array is taken by value and moved on, so callers can hand over a temporary or give up
    // their own copy.
    server.control("sim.setModel", json::array{model, std::move(rows)});
}

// The property definitions as the server holds them, plus `extra`, each
// copied from the first definition with the given id, parent and label.
json::array properties_with(const Simulator& server, const std::vector<std::array<const char*, 3>>& extra) {
    // Starting from the server's own definitions keeps the rest of the tree valid, so the added
    // rows are the one thing wrong with it.
    json::array rows = server.vantic("getModel", json::array{"Properties"}).as_array();
    // A copy, not a reference: adding to `rows` below may move its elements and leave a reference
    // dangling. at(0) throws if the server has no definitions at all.
    const json::object first = rows.at(0).as_object();
    // For example {"98", "97", "Orphan"} adds a definition with id 98 under the parent 97. The
    // remaining members come from the first definition, so the row is complete.
    for (const auto& [id, parent, label] : extra) {
        json::object row = first;
        row["id"] = id;
        row["parentId"] = parent;
        row["label"] = label;
        rows.emplace_back(std::move(row));
    }
    return rows;
}

void fail_rpc(const Simulator& server, json::object rule) {
    // Set here for all rules, so that callers give just the method and the answer it should get.
    rule["count"] = -1;
    server.control_named("sim.fail", std::move(rule));
}

// A complete row that starts at 07:00:00 on Mondays. Profile and end time are the parts a case
// varies, so the failure can be traced to one of them.
json::object slot(const char* id, const char* profile, const char* end) {
    return json::object{{"id", id},           {"timeProfileId", profile}, {"startTime", "07:00:00"},
                        {"endTime", end},     {"monday", true},           {"tuesday", false},
                        {"wednesday", false}, {"thursday", false},        {"friday", false},
                        {"saturday", false},  {"sunday", false},          {"holiday", false}};
}

// A complete holiday in which the two dates are left to the caller, so that a wrong date format is
// the one thing to complain about.
json::object holiday(const char* start, const char* end) {
    return json::object{{"id", "1"},       {"label", "New Year"}, {"startDate", start},
                        {"endDate", end},  {"Default", true},     {"Bavaria", true}};
}

void PrintTo(const FirstPassFailure& failure, std::ostream* out) { *out << failure.name; }

// Takes over Pipeline's simulator and start_service, but waits for no tables: a first pass that
// fails does not get that far.
class FirstPassFailureEnd : public Pipeline, public ::testing::WithParamInterface<FirstPassFailure> {};

TEST_P(FirstPassFailureEnd, EndsPromptlyWithOneErrorLineAndUnregistersOnlyWhatItRegistered) {
    // Must stay before the start of the service. The other way round, the first pass could be over
    // before the failure is in place.
    GetParam().cause(server);
    auto service = start_service("200", "INFO");

    // Without the fix the service stays registered and idle for ever.
    ASSERT_EQ(service->wait(std::chrono::seconds(15)), 1) << service->err();
    // The failure may come before the session has connected, so there can be no channel at all and
    // the loop then checks nothing.
    for (const auto& channel : server.channels()) {
        const std::vector<std::string> methods = server.frame_methods(channel);
        const std::vector<std::string> registered_and_left{"registerObserver", "registerExtension",
                                                           "unregisterObserver", "unregisterExtension"};
        // Either no frame or the full four. Two would mean that the session registered and left
        // without unregistering, three that it stopped halfway.
        EXPECT_TRUE(methods.empty() || methods == registered_and_left) << json::serialize(channel);
    }
    // Deliveries write events to the server, so a count of zero shows that the failed pass did not
    // go on to the controllers.
    EXPECT_EQ(calls_of("Vantic.logEvent"), 0u) << "no delivery was attempted";
    const std::string log = service->err();
    EXPECT_EQ(occurrences(log, "\nError: "), 1u) << log;
    // The error line is the last one, logged once the loop is closed.
    const auto last_start = log.rfind("\nError: ");
    // Without a match, the next line would add 1 to npos, wrap around to 0 and take the whole log
    // for the error line.
    ASSERT_NE(last_start, std::string::npos) << log;
    // Skips the line break that was matched and runs to the end of the log. Any output after the
    // error line would thus be included, and the check for the version ending would fail.
    const std::string last_line = log.substr(last_start + 1);
    EXPECT_NE(last_line.find(GetParam().error_part), std::string::npos) << last_line;
    EXPECT_TRUE(last_line.ends_with(" (Version: 1.1.6)\n")) << last_line;
}

// The groups follow the ways a first pass can fail: rows that contradict each other, values that
// cannot be read, server calls that fail, a session stuck in its handshake, and an error that
// shows only in the assembly.
INSTANTIATE_TEST_SUITE_P(
    Causes, FirstPassFailureEnd,
    ::testing::Values(
        FirstPassFailure{"MembershipCycle",
                         [](const Simulator& server) {
                             // Group 10 contains 11 and 11 contains 10. The error is expected to
                             // name UsersGroups, although the rows at fault are in
                             // UserGroupRelations.
                             set_rows(server, "UserGroupRelations",
                                      json::array{json::object{{"id", "1"}, {"parentId", "10"}, {"childId", "11"}},
                                                  json::object{{"id", "2"}, {"parentId", "11"}, {"childId", "10"}}});
                         },
                         "UsersGroups"},
        FirstPassFailure{"RelationParentNotAGroup",
                         [](const Simulator& server) {
                             set_rows(server, "UserGroupRelations",
                                      json::array{json::object{{"id", "1"}, {"parentId", "404"}, {"childId", "2"}}});
                         },
                         "UserGroupRelations"},
        FirstPassFailure{"SlotWithoutProfile",
                         [](const Simulator& server) {
                             // The end time is an ordinary one, so the unknown profile 99 is the
                             // cause.
                             set_rows(server, "TimeSlots", json::array{slot("1", "99", "19:00:00")});
                         },
                         "TimeSlots"},
        FirstPassFailure{"SlotEndingAtMidnight",
                         [](const Simulator& server) {
                             // Here the profile is the usual one and the time is at fault:
                             // "24:00:00" lies past the last time of day, 23:59:59.
                             set_rows(server, "TimeSlots", json::array{slot("1", "1", "24:00:00")});
                         },
                         "TimeSlots"},
        FirstPassFailure{"DateOnlyHoliday",
                         [](const Simulator& server) {
                             // Both values are valid dates but lack a time of day.
                             set_rows(server, "Holidays", json::array{holiday("2025-01-01", "2025-01-02")});
                         },
                         "Holidays"},
        FirstPassFailure{"HolidaysWithoutDefaultCalendar",
                         [](const Simulator& server) {
                             // The rows of Holidays are left alone. Taking away the system
                             // property that picks the default calendar is enough to make them
                             // fail.
                             server.control("sim.setSystemProperty",
                                            json::array{"Regional/Holiday Calendar", nullptr});
                         },
                         "Holidays"},
        FirstPassFailure{"PropertyParentMissing",
                         [](const Simulator& server) {
                             set_rows(server, "Properties", properties_with(server, {{"98", "97", "Orphan"}}));
                         },
                         "Properties"},
        FirstPassFailure{"PropertyParentCycle",
                         [](const Simulator& server) {
                             // 98 has the parent 99 and 99 has the parent 98, so both parents
                             // exist but neither row leads up to a root.
                             set_rows(server, "Properties",
                                      properties_with(server, {{"98", "99", "Ring"}, {"99", "98", "Round"}}));
                         },
                         "Properties"},
        FirstPassFailure{"FetchAnsweredWithError",
                         [](const Simulator& server) {
                             // The rule covers getModel for all models. Several of the sixteen
                             // fetches may fail, yet the test allows a single error line.
                             fail_rpc(server, {{"method", "Vantic.getModel"}, {"code", -32000}, {"message", "database locked"}});
                         },
                         "database locked"},
        FirstPassFailure{"FetchAnsweredWithHttp500",
                         [](const Simulator& server) {
                             // Fails at the HTTP level, so there is no JSON-RPC error message to
                             // quote and the status is looked for instead.
                             fail_rpc(server, {{"method", "Vantic.getModel"}, {"httpStatus", 500}, {"body", "down"}});
                         },
                         "500"},
        FirstPassFailure{"FetchResultNotAList",
                         [](const Simulator& server) {
                             // The call itself succeeds, but the result is an object where rows
                             // are expected.
                             fail_rpc(server, {{"method", "Vantic.getModel"}, {"result", json::object{{"a", 1}}}});
                         },
                         "not a list"},
        FirstPassFailure{"FailingMapping",
                         [](const Simulator& server) {
                             // The mapping is fetched apart from the models, so its failure has to
                             // end the first pass by a path of its own.
                             fail_rpc(server, {{"method", "Vantic.getMapping"}, {"code", -32000}, {"message", "no mapping"}});
                         },
                         "no mapping"},
        FirstPassFailure{"FailingSystemProperty",
                         [](const Simulator& server) {
                             fail_rpc(server, {{"method", "Vantic.getSystemProperty"}, {"code", -32000}, {"message", "no property"}});
                         },
                         "no property"},
        // The handshake never ends: the failure meets the session while it connects.
        FirstPassFailure{"FailureWhileHandshakeHangs",
                         [](const Simulator& server) {
                             // Set before the service connects. The RPC calls are still answered,
                             // so the failing mapping is noticed while the session waits for its
                             // handshake.
                             server.control("sim.hangHandshake", json::array{true});
                             fail_rpc(server, {{"method", "Vantic.getMapping"}, {"code", -32000}, {"message", "no mapping"}});
                         },
                         "no mapping"},
        // A right on a time profile that does not exist fails only in the
        // assembly, after the preparations and a quiet time.
        FirstPassFailure{"AssemblyFailure",
                         [](const Simulator& server) {
                             // Takes a right the server already has and changes nothing but its
                             // profile, so each row can still be read and the missing link is
                             // found later.
                             json::array rights = server.vantic("getModel", json::array{"Rights"}).as_array();
                             rights.at(0).as_object()["timeProfileId"] = "77";
                             set_rows(server, "Rights", std::move(rights));
                         },
                         "Rights"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
