// The updater's server side against a simulated management server: the
// property bootstrap, the version check and the failure report, called in
// this process over real sockets; and the service's start-up version check
// with both as processes.
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "quarnsync/jobs/retry_handler.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/server/version.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/simulator_extension.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::Process;
using testing_support::Simulator;

// Returns an object of its own, not a reference into the temporary value that the parser creates.
json::object parse_object(std::string_view text) { return json::parse(text).as_object(); }

class UpdaterAtServer : public ::testing::Test {
protected:
    UpdaterAtServer() {
        // A site without any property definition.
        sim.control("sim.setSite", {json::object{}});
        // The members, `extension` and `updater` included, are built before this body runs.
        // Clearing here drops what the set-up itself recorded, so tests can read the call log from
        // index 0.
        sim.control("sim.clear");
    }

    // "method params" of every call the server received, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        const json::value received = sim.control("sim.calls");
        for (const auto& call : received.as_array()) {
            // Parameters are compared as serialized text, so the expected strings depend on member
            // order as well as on values: `{"value":"","changeable":4}` does not match the same
            // members swapped.
            lines.push_back(std::string(call.at("method").as_string()) + " " + json::serialize(call.at("params")));
        }
        return lines;
    }

    json::array events() const { return sim.control("sim.events").as_array(); }

    // sim.fail with named parameters, for the kinds of answer beyond an error.
    void fail_with(json::object fault) const {
        // The fault goes out as keyword arguments through a client of its own, logged in with the
        // simulator's user. With `{"result": false}`, for example, the server answers normally but
        // refuses, which the positional form with code and message does not express.
        jsonrpc::ClientOptions options{.url = sim.address() + "/rpc",
                                       .auth = jsonrpc::Auth{std::string(Simulator::user),
                                                             std::string(Simulator::password)}};
        auto client = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(options);
        client->call("sim.fail", {.kwargs = std::move(fault)});
    }

    // nullopt leaves the key out of the answer, while an empty string is sent as a present but
    // empty version. The updater reports the two differently, so the tests need both.
    void set_software_version(std::optional<std::string> version) {
        json::object info{{"serverName", "sim"}};
        if (version) info["softwareVersion"] = *version;
        sim.control("sim.setSystemInfo", {info});
    }

    // The order of these members matters: the extension is built from `io` and `sim`, and the
    // updater from the extension's RPC object. Destruction runs the other way, so the updater goes
    // first.
    Simulator sim;
    boost::asio::io_context io;
    std::unique_ptr<vantic::BaseExtension> extension = testing_support::simulator_extension(io, sim);
    quarnsync::Updater updater{io.get_executor(), extension->get_rpc(), quarnsync::UpdaterOptions()};
};

// The six definitions as a dataset's "properties" holds them once they exist.
json::object all_definitions() {
    // The keys are what the tests erase to make a definition missing: "5" is the password, "6" the
    // AOID. The password is the one entry with property type 9.
    return parse_object(R"({
        "1": {"id": "1", "path": ["Properties", "Controller"], "propertyType": 1},
        "2": {"id": "2", "path": ["Properties", "Controller", "ID"], "propertyType": 1},
        "3": {"id": "3", "path": ["Properties", "Controller", "AOHash"], "propertyType": 1},
        "4": {"id": "4", "path": ["Properties", "Controller", "Host"], "propertyType": 1},
        "5": {"id": "5", "path": ["Properties", "Controller", "Password"], "propertyType": 9},
        "6": {"id": "6", "path": ["Properties", "Controller", "AOID"], "propertyType": 1}
    })");
}

// Six creations plus a read and a write of the password's type make the eight calls. The result is
// true because something was created.
TEST_F(UpdaterAtServer, EmptyPropertiesCreateAllSixInOrderAndTypeThePassword) {
    EXPECT_TRUE(updater.check_properties({}));

    const std::vector<std::string> received = calls();
    ASSERT_EQ(received.size(), 8u);
    // The folder comes first, as a user property with a null value, since the five other paths lie
    // below it.
    EXPECT_EQ(received[0], R"(Vantic.setUserProperty ["/Properties/Controller",{"value":null,"changeable":4},"0"])");
    EXPECT_EQ(received[1],
              R"(Vantic.setAccessPointProperty ["/Properties/Controller/ID",{"value":"","changeable":4},"0"])");
    EXPECT_EQ(received[2], R"(Vantic.setAccessPointProperty ["/Properties/Controller/AOHash",)"
                           R"({"value":"","changeable":4,"hidden":true},"0"])");
    EXPECT_EQ(received[3],
              R"(Vantic.setAccessPointProperty ["/Properties/Controller/Host",{"value":"","changeable":5},"0"])");
    EXPECT_EQ(received[4],
              R"(Vantic.setAccessPointProperty ["/Properties/Controller/Password",{"value":"","changeable":5},"0"])");
    EXPECT_EQ(received[5], R"(Vantic.getModel ["CustomProperties"])");
    // The server assigns the id, so the test asks for it to build the expected `setModel` text.
    // `received` was copied beforehand, so this extra call does not disturb the count of eight.
    const json::value password = sim.vantic("getUserProperty", {"/Properties/Controller/Password", "0"});
    ASSERT_TRUE(password.is_object());
    EXPECT_EQ(received[6], R"(Vantic.setModel ["CustomProperties",{"id":)" + json::serialize(password.at("id")) +
                               R"(,"propertyType":9}])");
    // The AOID belongs to authorization points rather than access points, hence the different
    // method. It follows the typing of the password, not the password's creation directly.
    EXPECT_EQ(received[7], R"(Vantic.setAuthorizationPointProperty ["/Properties/Controller/AOID",)"
                           R"({"value":"","changeable":4,"hidden":true},"0"])");
    // Shows that the server stored the new type, not merely that the request went out.
    EXPECT_EQ(password.at("propertyType"), json::value(9));
}

TEST_F(UpdaterAtServer, AllDefinitionsPresentMakeNoCall) {
    EXPECT_FALSE(updater.check_properties(all_definitions()));
    EXPECT_TRUE(calls().empty());
}

// The typing step goes with creating the password: here the password exists already, so neither
// `getModel` nor `setModel` appears among the calls.
TEST_F(UpdaterAtServer, OnlyMissingAoidIsCreated) {
    json::object properties = all_definitions();
    properties.erase("6");
    EXPECT_TRUE(updater.check_properties(properties));
    EXPECT_EQ(calls(), std::vector<std::string>{R"(Vantic.setAuthorizationPointProperty )"
                                                R"(["/Properties/Controller/AOID",)"
                                                R"({"value":"","changeable":4,"hidden":true},"0"])"});
}

TEST_F(UpdaterAtServer, RefusedCreationsCountAsNoChangeAndUntypedPasswordIsLeftAlone) {
    json::object properties = all_definitions();
    properties.erase("5");
    // The server answers false and creates nothing, so the tree has no Controller node.
    fail_with({{"method", "Vantic.setAccessPointProperty"}, {"result", false}});
    // A false answer is no exception: the updater carries on, but does not count the refused
    // property as a change. A caller can thus take true to mean that the server's definitions
    // changed.
    EXPECT_FALSE(updater.check_properties(properties));
    const std::vector<std::string> received = calls();
    ASSERT_EQ(received.size(), 2u);
    // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves
    // the remaining parameters open.
    EXPECT_EQ(received[0].rfind("Vantic.setAccessPointProperty [\"/Properties/Controller/Password\"", 0), 0u);
    // The model is still read after the refusal. It holds no password entry to type, so no
    // `setModel` follows.
    EXPECT_EQ(received[1], R"(Vantic.getModel ["CustomProperties"])");
}

// An error response, unlike a false answer, leaves `check_properties` as an exception. The fault
// covers `setAccessPointProperty` alone, so the folder is still created through `setUserProperty`.
TEST_F(UpdaterAtServer, FailingCreationStopsTheBootstrap) {
    sim.control("sim.fail", {"Vantic.setAccessPointProperty", -32000, "database locked"});
    EXPECT_THROW(
        {
            try {
                updater.check_properties({});
            } catch (const jsonrpc::JsonRpcError& error) {
                // The inner handler checks the text and rethrows, because `EXPECT_THROW` looks at
                // the type alone.
                EXPECT_STREQ(error.what(), "database locked");
                throw;
            }
        },
        jsonrpc::JsonRpcError);
    EXPECT_EQ(calls().size(), 2u) << "the folder, then the failing ID";
}

struct VersionCase {
    const char* name;
    std::string reported;
    // Empty: accepted; else the failure text.
    std::string failure;
    // Picks the expected exception as well as the event: true means `ServerVersionError` and one
    // logged event, false with a failure text means `InvalidVersion` and no event.
    bool too_old_event;
};

// `UpdaterAtServer` already derives from `testing::Test`, so the parameter comes in through
// `WithParamInterface`; `TestWithParam` would add a second `Test` base.
class VersionCheck : public UpdaterAtServer, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheck, AcceptsOrRefusesTheServer) {
    const VersionCase& c = GetParam();
    set_software_version(c.reported);
    if (c.failure.empty()) {
        EXPECT_NO_THROW(updater.check_version());
    } else {
        try {
            updater.check_version();
            // Reached when `check_version` returns although the case expects a refusal; without it
            // such a case would pass this block unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& failure) {
            EXPECT_EQ(failure.what(), c.failure);
            if (c.too_old_event) {
                EXPECT_NE(dynamic_cast<const quarnsync::ServerVersionError*>(&failure), nullptr);
            } else {
                EXPECT_NE(dynamic_cast<const quarnsync::InvalidVersion*>(&failure), nullptr);
            }
        }
    }
    // Checked after acceptance and refusal alike: the updater keeps the server's answer before it
    // judges the version.
    EXPECT_EQ(updater.systeminfo().at("softwareVersion"), json::value(c.reported));
    EXPECT_EQ(updater.systeminfo().at("serverName"), json::value("sim"));

    const json::array written = events();
    if (!c.too_old_event) {
        EXPECT_TRUE(written.empty()) << json::serialize(written);
        return;
    }
    ASSERT_EQ(written.size(), 1u);
    const json::object& event = written[0].as_object();
    // The message stays a template and the version travels in `params`, so both are compared
    // separately. The server joins them into the final text, as the start-up test below sees in
    // the event's `text`.
    EXPECT_EQ(event.at("message"), json::value("Software is too old: $version"));
    EXPECT_EQ(event.at("params"), json::value(json::object{{"version", c.reported}}));
    EXPECT_EQ(event.at("level"), json::value(3));
    EXPECT_EQ(event.at("source"), json::value(0));
    EXPECT_EQ(event.at("sourceId"), json::value("0"));
    EXPECT_EQ(event.at("flags"), json::value(1));
}

// The limits are 1.11.1 for numbered versions and 20170920 for git builds. 1.11.1rc1 ranks below
// 1.11.1 and is refused, while 1.12.0-beta is a pre-release of a later version and passes. The
// "git" prefix is removed before the rest is checked, so "gitabc" is reported as 'abc' and a bare
// "git" as ''.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheck,
    ::testing::Values(VersionCase{"Required", "1.11.1", "", false},
                      VersionCase{"Older", "1.11.0", "Software is too old: 1.11.0", true},
                      VersionCase{"PreReleaseOfRequired", "1.11.1rc1", "Software is too old: 1.11.1rc1", true},
                      VersionCase{"NewerPreRelease", "1.12.0-beta", "", false},
                      VersionCase{"TrailingWords", "1.11.1 build 7", "", false},
                      VersionCase{"DevelopmentBuildOfRequiredDate", "git20170920", "", false},
                      VersionCase{"OlderDevelopmentBuild", "git20170919", "Software is too old: git20170919", true},
                      VersionCase{"Empty", "", "Invalid version: ''", false},
                      VersionCase{"BareGit", "git", "Invalid version: ''", false},
                      VersionCase{"GitWithLetters", "gitabc", "Invalid version: 'abc'", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The exception type is that of a too old server, but no event is written, since there is no
// version to report. The answer is kept even so.
TEST_F(UpdaterAtServer, SystemInfoWithoutSoftwareVersionFails) {
    set_software_version(std::nullopt);
    EXPECT_THROW(updater.check_version(), quarnsync::ServerVersionError);
    EXPECT_EQ(updater.systeminfo(), json::object({{"serverName", "sim"}}));
    EXPECT_TRUE(events().empty());
}

// The server's own error reaches the caller as it is, not turned into a version error.
TEST_F(UpdaterAtServer, FailingSystemInfoCallPassesOn) {
    sim.control("sim.fail", {"Vantic.getSystemInfo", -32000, "not now"});
    EXPECT_THROW(updater.check_version(), jsonrpc::ServerError);
}

TEST_F(UpdaterAtServer, FinalDeliveryFailureBecomesOneSyncErrorEvent) {
    const auto failure = std::make_exception_ptr(
        quarnsync::MaxAttemptsError("Max number of attempts reached (cannot connect to 10.0.0.1:443)"));
    std::ostringstream service_log;
    // The log sink is shared by the whole process. It is set back to `std::cerr` right after the
    // call, because `service_log` is local and must not remain the target once the test returns.
    quarnsync::log::set_sink(service_log);
    const json::value result = updater.handle_exception("7", failure);
    quarnsync::log::set_sink(std::cerr);
    EXPECT_EQ(result, json::value());
    // One failure gives two log lines: the message as users see it, then the exception's type with
    // the same message.
    EXPECT_EQ(service_log.str(),
              "Sync Error: Max number of attempts reached (cannot connect to 10.0.0.1:443)\n"
              "Failure: quarnsync::MaxAttemptsError: Max number of attempts reached (cannot connect to 10.0.0.1:443)\n");

    const json::array written = events();
    ASSERT_EQ(written.size(), 1u);
    const json::object& event = written[0].as_object();
    EXPECT_EQ(event.at("message"), json::value("Sync Error: $error"));
    EXPECT_EQ(event.at("params"),
              json::value(json::object{{"error", "Max number of attempts reached (cannot connect to 10.0.0.1:443)"}}));
    EXPECT_EQ(event.at("level"), json::value(3));
    // The id given to `handle_exception` becomes `sourceId`, with source 4. The version event,
    // which concerns no single source id passed in, carries 0 and "0" instead.
    EXPECT_EQ(event.at("source"), json::value(4));
    EXPECT_EQ(event.at("sourceId"), json::value("7"));
    EXPECT_EQ(event.at("flags"), json::value(1));
}

// An error while writing the event leaves `handle_exception` instead of being swallowed, so the
// caller learns that the failure was not recorded at the server.
TEST_F(UpdaterAtServer, RefusedSyncErrorEventFailsTheHandler) {
    sim.control("sim.fail", {"Vantic.logEvent", -32000, "event log full"});
    EXPECT_THROW(updater.handle_exception("7", std::make_exception_ptr(jsonrpc::MethodNotFound())),
                 jsonrpc::ServerError);
}

// The service checks the version before anything else reaches the server.
class StartUpVersionCheck : public ::testing::Test {
protected:
    std::unique_ptr<Process> start_service() {
        return std::make_unique<Process>(
            testing_support::quarnsync_binary(),
            std::vector<std::string>{"--host", sim.address(), "-u", "rpc", "-p", std::string(Simulator::password)},
            testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt}}});
    }

    Simulator sim;
};

// Follows one refusal through the whole process: exit status, error line, server event and the
// absence of a channel.
TEST_F(StartUpVersionCheck, TooOldServerEndsWithErrorLineEventAndStatusOne) {
    sim.control("sim.setSystemInfo", {json::object{{"softwareVersion", "1.11.0"}}});
    auto service = start_service();
    EXPECT_EQ(service->wait(), 1);
    // The service adds its own version to the line it prints; the event text checked below goes
    // without that suffix.
    EXPECT_NE(service->err().find("Error: Software is too old: 1.11.0 (Version: 1.1.6)\n"), std::string::npos)
        << service->err();
    const json::array written = sim.control("sim.events").as_array();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].at("text"), json::value("Software is too old: 1.11.0"));
    EXPECT_TRUE(sim.channels().empty()) << "no notification connection after a failed start";
}

// A failed call ends the start in the same way as a version refusal: the server's message in the
// error line, status 1 and no channel.
TEST_F(StartUpVersionCheck, FailingServerCallEndsWithItsMessageAndStatusOne) {
    sim.control("sim.fail", {"Vantic.getSystemInfo", -32000, "system busy"});
    auto service = start_service();
    EXPECT_EQ(service->wait(), 1);
    EXPECT_NE(service->err().find("Error: system busy (Version: 1.1.6)\n"), std::string::npos) << service->err();
    EXPECT_TRUE(sim.channels().empty());
}

TEST_F(StartUpVersionCheck, CurrentServerIsServedUntilItQuits) {
    auto service = start_service();
    // Waiting for a channel shows that the start got past the version check, and makes the index 0
    // used below valid.
    ASSERT_TRUE(testing_support::eventually([&] { return !sim.channels().empty(); }));
    const json::array received = sim.control("sim.calls").as_array();
    ASSERT_FALSE(received.empty());
    // The log is in order of arrival, so its first entry proves that no other call came ahead of
    // the version check.
    EXPECT_EQ(received[0].at("method"), json::value("Vantic.getSystemInfo"));
    // The quit notice is held back until two frames have gone out on the channel, so the service
    // is told to end after it has begun talking there, not during connection.
    ASSERT_TRUE(testing_support::eventually([&] { return sim.frame_methods(sim.channels()[0]).size() >= 2; }));
    sim.control("sim.aboutToQuit");
    EXPECT_EQ(service->wait(), 0) << service->err();
}

}  // namespace
