// The service's notification session against a simulated management server,
// both as processes over real sockets.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;
using namespace std::chrono_literals;

// Expected frames of a session that ended without taking leave. The vectors are compared element
// by element, so an extra frame or a swapped order fails the test as well.
const std::vector<std::string> registration{"registerObserver", "registerExtension"};
// Expected when the service itself leaves, after aboutToQuit or a stop signal: the observer goes
// first in both halves, and the whole sequence travels on one channel.
const std::vector<std::string> registration_and_leave{"registerObserver", "registerExtension",
                                                      "unregisterObserver", "unregisterExtension"};

// Tests keep the returned process in a local variable. It is therefore destroyed before the
// fixture's `server` member, and the simulator outlives the service that talks to it.
std::unique_ptr<Process> start_service(const Simulator& server, std::vector<std::string> extra = {},
                                       std::string password = std::string(Simulator::password),
                                       std::optional<std::string> host = std::nullopt) {
    // Without a `host` the simulator's own address is used. ServerAddressForm passes one to try
    // other spellings of the same address.
    std::vector<std::string> args{"--host", host.value_or(server.address()), "-u", "rpc", "-p", password,
                                  "-l",     "DEBUG"};
    args.insert(args.end(), extra.begin(), extra.end());
    // USER_PASSWORD is listed without a value, so the -p argument is the one password this helper
    // supplies.
    return std::make_unique<Process>(testing_support::quarnsync_binary(), args,
                                     testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt}}});
}

// Waits until the server has a channel that received both registrations.
json::value registered_channel(const Simulator& server) {
    // Stays null if the wait fails. Otherwise it is a copy of the channel as it was at that poll,
    // and frames that arrive later are not in it.
    json::value found;
    const bool ok = eventually([&] {
        for (const auto& channel : server.channels()) {
            // Counts frames without looking at their names. Tests that care about the names
            // compare the whole list afterwards.
            if (server.frame_methods(channel).size() >= 2) {
                found = channel;
                return true;
            }
        }
        return false;
    });
    // A fatal assertion cannot be used in a function that returns a value, so the test goes on
    // after a failure here with a null channel.
    EXPECT_TRUE(ok) << "no registration arrived";
    return found;
}

class NotificationSession : public ::testing::Test {
protected:
    // For tests in which the service connects once. A second channel, such as one from an
    // unexpected reconnect, fails the size check even if the first has the right frames.
    std::vector<std::string> methods_of_only_channel(const Simulator& server) {
        const json::array channels = server.channels();
        EXPECT_EQ(channels.size(), 1u);
        // The size check above does not stop the function, so an empty array has to be caught
        // before the first element is read.
        return channels.empty() ? std::vector<std::string>{} : server.frame_methods(channels[0]);
    }

    // GoogleTest builds a new fixture for each test, so the channels and calls recorded here
    // belong to the running test alone.
    Simulator server;
};

TEST_F(NotificationSession, RegistersObserverThenExtensionWithoutIds) {
    auto service = start_service(server);
    const json::value channel = registered_channel(server);
    const json::array& frames = channel.at("frames").get_array();
    // Fatal, because the next two lines index both frames.
    ASSERT_EQ(frames.size(), 2u);
    const json::value observer = json::parse(frames[0].at("text").get_string());
    const json::value extension = json::parse(frames[1].at("text").get_string());
    // Boost.JSON keeps members in insertion order, so comparing the serialized text also fixes
    // their order. A member such as "id" would change the text and fail. The model names form one
    // nested list, that is, a single parameter.
    EXPECT_EQ(
        json::serialize(observer),
        R"({"method":"registerObserver","params":[["Codes","Media","Rights","UsersGroups",)"
        R"("UserGroupRelations","AccessPoints","AuthorizationPoints","AuthorizationPointRelations",)"
        R"("TimeProfiles","TimeSlots","HolidayCalendars","Holidays","Properties","PropertyValueSpecs",)"
        R"("UserPropertyData","AccessPointPropertyData","AuthPointPropertyData","SystemPropertyData"]],)"
        R"("jsonrpc":"2.0"})");
    // This is the extension name sent when no --name is given; the next test passes --name and
    // finds its value in the same place.
    EXPECT_EQ(json::serialize(extension),
              R"({"method":"registerExtension","params":["Quarn1Synchronizer","1.1.6"],"jsonrpc":"2.0"})");
    // The handshake carried the credentials and no header of the RPC client's.
    EXPECT_EQ(channel.at("user"), "rpc");
    // Keys of a JSON object are case-sensitive, so both spellings of the header are looked up.
    EXPECT_FALSE(channel.at("headers").as_object().contains("Origin") ||
                 channel.at("headers").as_object().contains("origin"));
}

TEST_F(NotificationSession, ModelNotificationsReachTheChangeSubjectAndOthersAreIgnored) {
    auto service = start_service(server, {"--name", "Front desk"});
    // The returned channel is not needed, just the wait: frames sent before the registration would
    // not test a running session.
    registered_channel(server);
    // The raw frame names a real model under a foreign method. If the session looked at the
    // parameters alone, 'Rights' would show up in the log and fail the check below.
    server.control("sim.send", json::array{R"({"method":"other","params":["Rights"]})"});
    server.control("sim.notify",
                   json::array{json::array{"ExtensionManager", json::object{{"event", "reload"}}}});
    // Here aboutToQuit is a plain string, not an object with an "event" member as in the frame
    // before. It must not end the service, which the short wait at the end of the test confirms.
    server.control("sim.notify", json::array{json::array{"ExtensionManager", "aboutToQuit"}});
    server.control("sim.notify", json::array{json::array{"Codes", json::object{{"id", "7"}}}});
    // Null stands where the others carry a list, and it is logged as an empty name. It is sent
    // last to serve as an end mark: frames keep their order on one channel, so once it is logged
    // the earlier ones have been handled.
    server.control("sim.notify", json::array{nullptr});
    ASSERT_TRUE(service->wait_for_err("Data received: ''\n"));
    // Read after the end mark has appeared. Taken earlier, the log could lack a line simply
    // because its frame had not arrived yet, and the two negative checks would prove nothing.
    const std::string log = service->err();
    EXPECT_NE(log.find("Data received: 'Codes'\n"), std::string::npos);
    EXPECT_EQ(log.find("Data received: 'Rights'"), std::string::npos);
    EXPECT_EQ(log.find("Data received: 'ExtensionManager'"), std::string::npos);
    // The wait yields no value while the process still runs, so the expected outcome is that these
    // 200 ms pass without an exit.
    EXPECT_FALSE(service->wait(200ms).has_value()) << "the service must still run";
    EXPECT_EQ(server.frame_methods(server.channels()[0])[1], "registerExtension");
    EXPECT_EQ(server.channels()[0].at("frames").get_array()[1].at("json").at("params").at(0), "Front desk");
}

TEST_F(NotificationSession, AboutToQuitRunsTheHookUnregistersAndEndsWithZero) {
    auto service = start_service(server);
    registered_channel(server);
    server.control("sim.aboutToQuit");
    // The result is an optional, and one without a value does not equal 0. A service that is still
    // running therefore fails here just like one with a wrong status.
    EXPECT_EQ(service->wait(), 0);
    EXPECT_NE(service->err().find("on_about_to_quit\n"), std::string::npos);
    EXPECT_EQ(methods_of_only_channel(server), registration_and_leave);
    EXPECT_EQ(service->err().find("Error:"), std::string::npos);
}

// Frames that come after the quit, while the session unregisters and closes
// the channel, are dropped; the session still ends.
TEST_F(NotificationSession, FramesAfterAboutToQuitDoNotHoldUpTheEnd) {
    // Whether the late frames meet the session while it unregisters or while it closes depends on
    // timing, so the sequence is run five times, each with a new service against the same
    // simulator.
    for (int round = 0; round < 5; ++round) {
        auto service = start_service(server);
        registered_channel(server);
        server.control("sim.aboutToQuit");
        // Sent straight after the quit, with no wait in between, so that the frames can arrive
        // while the session is still leaving.
        server.control("sim.notify", json::array{json::array{"Codes", json::object{{"id", "7"}}}});
        server.control("sim.notify", json::array{json::array{"Rights", json::object{{"id", "8"}}}});
        EXPECT_EQ(service->wait(10s), 0) << "round " << round;
        // registered_channel accepts any channel with two frames, so a record left from this round
        // could satisfy the next round's wait before its service has registered.
        server.control("sim.clear");
    }
}

// `name` becomes the last part of the test's name, so it must be unique in the list and made of
// letters and digits.
struct StopSignal {
    std::string name;
    int number;
    // Found by argument-dependent lookup; GoogleTest then shows the name in its messages instead
    // of the bytes of the struct.
    friend void PrintTo(const StopSignal& stop, std::ostream* out) { *out << stop.name; }
};

// NotificationSession already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class NotificationSessionStopSignal : public NotificationSession,
                                      public ::testing::WithParamInterface<StopSignal> {};

// Ctrl-C at the terminal and a supervisor's stop end the service alike.
TEST_P(NotificationSessionStopSignal, UnregistersAndEndsWithZero) {
    auto service = start_service(server);
    registered_channel(server);
    // Sent after both registrations have arrived. An earlier signal could find nothing to
    // unregister, and the four expected frames would not come.
    service->signal(GetParam().number);
    EXPECT_EQ(service->wait(), 0);
    EXPECT_EQ(methods_of_only_channel(server), registration_and_leave);
    EXPECT_EQ(service->err().find("Error:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, NotificationSessionStopSignal,
                         ::testing::Values(StopSignal{"Interrupt", SIGINT}, StopSignal{"Terminate", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

TEST_F(NotificationSession, ServerClosingTheChannelEndsWithZeroWithoutUnregistering) {
    auto service = start_service(server);
    registered_channel(server);
    // The server ends the channel first, so there is nothing left to send the unregistrations on.
    // That is why two frames are expected here and four after a quit.
    server.control("sim.close");
    EXPECT_EQ(service->wait(), 0);
    EXPECT_EQ(methods_of_only_channel(server), registration);
    // This looks for "ERROR:" on standard output. The fatal "Error:" line of other tests goes to
    // standard error, and the two must not be mixed up when a check is changed.
    EXPECT_EQ(service->out().find("ERROR:"), std::string::npos);
}

TEST_F(NotificationSession, ServerEndingTheConnectionWithoutCloseFrameEndsQuietlyWithZero) {
    auto service = start_service(server);
    registered_channel(server);
    // False ends the connection without a reset; ResetChannelPrintsErrorLineAndEndsWithZero passes
    // true. The two differ in what is printed, not in the exit status.
    server.control("sim.drop", json::array{false});
    EXPECT_EQ(service->wait(), 0);
    EXPECT_EQ(methods_of_only_channel(server), registration);
    EXPECT_EQ(service->out(), "");
}

TEST_F(NotificationSession, ResetChannelPrintsErrorLineAndEndsWithZero) {
    auto service = start_service(server);
    registered_channel(server);
    server.control("sim.drop", json::array{true});
    EXPECT_EQ(service->wait(), 0);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix: the
    // error line must come first on standard output.
    EXPECT_EQ(service->out().rfind("ERROR: ", 0), 0u) << service->out();
}

TEST_F(NotificationSession, HostAddressChangeRegistersAgainAndCallsTheNewAddress) {
    // A second server on its own address. The service is not told of it at start and learns of it
    // from the notification below.
    Simulator moved;
    auto service = start_service(server, {"-d", "100"});
    registered_channel(server);
    server.control("sim.hostAddressChanged", json::array{moved.address()});
    registered_channel(moved);
    // The old channel was left without unregistering.
    EXPECT_EQ(methods_of_only_channel(server), registration);

    // The next server call goes to the new address, with the start-up "Origin".
    moved.control("sim.notify", json::array{json::array{"Codes"}});
    json::value call;
    // Fatal, because `call` would still be null after a failed wait and reading "origin" from it
    // would throw.
    ASSERT_TRUE(eventually([&] {
        const json::value calls = moved.control("sim.calls");
        for (const auto& recorded : calls.as_array()) {
            // The method is compared first, so calls of other methods, whose parameters may look
            // different, are not indexed.
            if (recorded.at("method") == "Vantic.getModel" && recorded.at("params").at(0) == "Codes") {
                call = recorded;
                return true;
            }
        }
        return false;
    }));
    // The address called has changed but the "Origin" has not: it still names the first server.
    EXPECT_EQ(call.at("origin"), json::value(server.address()));
    // Sent through the new server, since the session now listens there.
    moved.control("sim.aboutToQuit");
    EXPECT_EQ(service->wait(), 0);
}

// `raw` picks the control call: true sends the text as it is through sim.send, false passes the
// parameters to sim.notify. `send` has to match that choice.
struct BrokenFrame {
    std::string name;
    json::array send;  // parameters of sim.send or sim.notify
    bool raw;
    friend void PrintTo(const BrokenFrame& frame, std::ostream* out) { *out << frame.name; }
};

class NotificationSessionBrokenFrame : public NotificationSession,
                                       public ::testing::WithParamInterface<BrokenFrame> {};

TEST_P(NotificationSessionBrokenFrame, EndsWithErrorLineAndStatusOneWithoutUnregistering) {
    auto service = start_service(server);
    registered_channel(server);
    server.control(GetParam().raw ? "sim.send" : "sim.notify", GetParam().send);
    // A lost connection ends with 0, but a frame the session cannot make sense of is an error and
    // ends with 1. Neither case unregisters.
    EXPECT_EQ(service->wait(), 1);
    EXPECT_NE(service->err().find("Error: notification channel: "), std::string::npos) << service->err();
    EXPECT_NE(service->err().find("(Version: 1.1.6)"), std::string::npos);
    EXPECT_EQ(methods_of_only_channel(server), registration);
}

// The first two are rejected as text: one is not JSON, the other is valid JSON but an array. The
// last two are proper notifications that lack a needed part, the first parameter or the new
// address.
INSTANTIATE_TEST_SUITE_P(Frames, NotificationSessionBrokenFrame,
                         ::testing::Values(BrokenFrame{"NotJson", json::array{"{oops"}, true},
                                           BrokenFrame{"NotAnObject", json::array{"[1,2]"}, true},
                                           BrokenFrame{"EmptyParams", json::array{json::array{}}, false},
                                           BrokenFrame{"HostChangeWithoutAddress",
                                                       json::array{json::array{
                                                           "ExtensionManager",
                                                           json::object{{"event", "hostAddressChanged"}}}},
                                                       false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(NotificationSession, RefusedCredentialsEndWithOneErrorLineAndStatusOne) {
    auto service = start_service(server, {}, "wrong");
    EXPECT_EQ(service->wait(), 1);
    const std::string log = service->err();
    // The version check is the first server call, so the refusal comes from it.
    EXPECT_NE(log.find("Error: HTTP status 401 from " + server.address() +
                       "/rpc (the server refused the credentials) (Version: 1.1.6)"),
              std::string::npos)
        << log;
    // start_service asks for DEBUG, so the check covers detailed log lines as well as the error
    // line.
    EXPECT_EQ(log.find("wrong"), std::string::npos) << "the password must not be shown";
    // The refused call comes before the session connects, so the simulator must not have seen a
    // channel.
    EXPECT_TRUE(server.channels().empty());
}

struct HostForm {
    std::string name;
    std::string bind;  // where the server listens
    std::string host;  // --host, "{port}" for the server's port, "{password}" for the server's password
    // The "Origin" of the calls, in the same form; empty: the address as given.
    std::string origin{};
    friend void PrintTo(const HostForm& form, std::ostream* out) { *out << form.name; }
};

std::string filled_in(std::string form, const Simulator& server) {
    if (const auto at = form.find("{port}"); at != std::string::npos) {
        form.replace(at, 6, std::to_string(server.port()));
    }
    if (const auto at = form.find("{password}"); at != std::string::npos) {
        form.replace(at, 10, std::string(Simulator::password));
    }
    return form;
}

// Holds a port of the IPv4 loopback, bound and never listening: a connection
// there is refused.
class Ipv4PortHold {
public:
    explicit Ipv4PortHold(int port) {
        if (port == 0) return;
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _held = _fd >= 0 && ::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool held() const { return _held; }
    ~Ipv4PortHold() {
        if (_fd >= 0) ::close(_fd);
    }
    Ipv4PortHold(const Ipv4PortHold&) = delete;
    Ipv4PortHold& operator=(const Ipv4PortHold&) = delete;

private:
    int _fd = -1;
    bool _held = false;
};

// Not derived from NotificationSession, because each case needs a simulator started with its own
// --bind.
class ServerAddressForm : public ::testing::TestWithParam<HostForm> {};

// The calls and the notification channel reach the same server whatever form
// the address takes; the calls' "Origin" is the address as given, without
// its user information.
TEST_P(ServerAddressForm, CallsAndChannelReachTheServer) {
    Simulator server({"--bind", GetParam().bind});
    // A server on the IPv6 loopback alone: its port number on the IPv4
    // loopback is held here, bound but not listening, so that "localhost"
    // tried there first is refused instead of reaching whoever else took it.
    const bool ipv6_only = GetParam().bind == "::1";
    Ipv4PortHold hold(ipv6_only ? server.port() : 0);
    if (ipv6_only && !hold.held()) GTEST_SKIP() << "another process holds 127.0.0.1:" << server.port();
    const std::string host = filled_in(GetParam().host, server);
    const std::string origin = GetParam().origin.empty() ? host : filled_in(GetParam().origin, server);
    auto service = start_service(server, {}, std::string(Simulator::password), host);
    registered_channel(server);

    const json::value calls = server.control("sim.calls");
    ASSERT_FALSE(calls.as_array().empty()) << service->err();
    EXPECT_EQ(calls.as_array().front().at("method"), "Vantic.getSystemInfo");
    for (const auto& call : calls.as_array()) {
        EXPECT_EQ(call.at("origin"), json::value(origin)) << call.at("method");
    }
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0) << service->err();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerAddressForm,
    ::testing::Values(HostForm{"Plain", "127.0.0.1", "http://127.0.0.1:{port}"},
                      HostForm{"TrailingSlash", "127.0.0.1", "http://127.0.0.1:{port}/"},
                      HostForm{"WithoutScheme", "127.0.0.1", "127.0.0.1:{port}"},
                      HostForm{"Ipv6Address", "::1", "http://[::1]:{port}/"},
                      HostForm{"LocalhostServedOnIpv4", "127.0.0.1", "http://localhost:{port}"},
                      HostForm{"LocalhostServedOnIpv6Only", "::1", "http://localhost:{port}"},
                      HostForm{"WithCredentials", "127.0.0.1", "http://rpc:{password}@127.0.0.1:{port}",
                               "http://127.0.0.1:{port}"},
                      HostForm{"WithCredentialsWithoutScheme", "127.0.0.1", "rpc:{password}@127.0.0.1:{port}/",
                               "127.0.0.1:{port}/"}),
    [](const auto& info) { return info.param.name; });

TEST(NotificationSessionFailures, UnreachableServerEndsWithOneErrorLineAndStatusOne) {
    // Started directly, since start_service needs a simulator to take the address from and this
    // test has none.
    Process service(testing_support::quarnsync_binary(), {"--host", "http://127.0.0.1:1", "-p", "x"});
    EXPECT_EQ(service.wait(), 1);
    const std::string log = service.err();
    // A search from the front and one from the back meet at the same position unless there is a
    // second error line.
    EXPECT_EQ(log.find("Error: "), log.rfind("Error: ")) << "exactly one error line: " << log;
    EXPECT_NE(log.find("127.0.0.1:1"), std::string::npos) << log;
}

TEST(NotificationSessionFailures, SilentHandshakeEndsWithTheHandshakeTimeout) {
    Simulator server({"--hang-handshake"});
    Process service(testing_support::quarnsync_binary(), {"--host", server.address(), "-p", "secret"});
    // The 40 s have to outlast the service's own handshake time-out. The service must give up by
    // itself with status 1, as a wait that runs out yields no value.
    EXPECT_EQ(service.wait(std::chrono::seconds(40)), 1);
    EXPECT_NE(service.err().find("timed out"), std::string::npos) << service.err();
}

}  // namespace
