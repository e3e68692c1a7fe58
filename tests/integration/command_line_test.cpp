#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::Simulator;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* banner = "Quarn Sync Extension 1.1.6\n";

// Every case starts from an environment without any password source.
ProcessOptions options_with(const Env& env, bool terminal = false) {
    ProcessOptions options;
    options.env = {{"USER_PASSWORD", std::nullopt},
                   {"QUARNSYNC_SERVER_PASSWORD", std::nullopt},
                   {"QUARNSYNC_CONTROLLER_PASSWORD", std::nullopt},
                   {"QUARNSYNC_CONTROLLER_CA_FILE", std::nullopt}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.terminal = terminal;
    return options;
}

bool contains(const std::string& text, const std::string& fragment) {
    return text.find(fragment) != std::string::npos;
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // Checked when the outcome is settled before any server connection.
    std::optional<int> status;
    std::vector<std::string> out_has;
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
};

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, EndsWithExpectedStatusAndOutput) {
    const Case& c = GetParam();
    Process process(testing_support::quarnsync_binary(), c.args, options_with(c.env));
    const std::optional<int> status = process.wait();
    ASSERT_TRUE(status.has_value()) << "still running";
    if (c.status) {
        EXPECT_EQ(*status, *c.status) << process.err();
    }
    for (const auto& fragment : c.out_has) {
        EXPECT_TRUE(contains(process.out(), fragment)) << fragment;
    }
    for (const auto& fragment : c.err_has) {
        EXPECT_TRUE(contains(process.err(), fragment)) << fragment << "\n" << process.err();
    }
    for (const auto& fragment : c.err_lacks) {
        EXPECT_FALSE(contains(process.err(), fragment)) << fragment << "\n" << process.err();
    }
}

const std::string usage_line = "usage: quarnsync";
const std::string missing_password = "Error: no server password:";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        Case{"HelpPrintsUsageDescriptionAndHelpTexts", {"--help"}, {}, 0,
             {usage_line, "Synchronize Vantic/Controller", "Set the needed idle time in milliseconds",
              "Set the timeout in seconds of a client connection", "Set the logging level"},
             {}, {"Quarn Sync"}},
        Case{"ShortHelpWinsOverMissingPassword", {"-h"}, {}, 0, {usage_line}, {}, {"Error"}},
        Case{"VersionPrintsTheBannerVersion", {"--version"}, {}, 0, {"quarnsync 1.1.6\n"}, {}, {"Quarn Sync", "Error"}},
        Case{"VersionIsGuessedFromItsPrefix", {"--vers", "-l", "DEBUG"}, {}, 0, {"quarnsync 1.1.6\n"}, {}, {"Error"}},
        Case{"UnknownOptionIsRejected", {"--bogus"}, {}, 2, {}, {usage_line, "--bogus"}, {"Quarn Sync"}},
        Case{"LowerCaseLevelIsRejected", {"-l", "debug"}, {}, 2, {}, {usage_line, "debug"}, {"Quarn Sync"}},
        Case{"NonIntegerDelayIsRejected", {"--delay", "1.5"}, {}, 2, {}, {usage_line, "1.5"}, {}},
        Case{"MissingValueIsRejected", {"--client-timeout"}, {}, 2, {}, {usage_line}, {}},
        Case{"ZeroClientTimeoutIsRejected", {"--client-timeout", "0"}, {}, 2, {},
             {usage_line, "the argument ('0') for option '--client-timeout' is invalid: the time-out must be at least 1 second"},
             {"Quarn Sync"}},
        Case{"NegativeClientTimeoutIsRejected", {"--client-timeout=-5"}, {}, 2, {},
             {usage_line, "the argument ('-5') for option '--client-timeout' is invalid"}, {"Quarn Sync"}},
        Case{"PositionalArgumentIsRejected", {"-p", "secret", "extra"}, {}, 2, {}, {usage_line}, {"secret"}},
        Case{"AmbiguousPrefixIsRejected", {"--keep"}, {}, 2, {}, {usage_line, "ambiguous"}, {}},
        // The parser's texts have places such as %value%: an argument holding
        // one is shown as it is, and the process ends.
        Case{"PlaceholderAsDelayIsRejected", {"-d", "%value%"}, {}, 2, {}, {usage_line, "('%value%')"}, {}},
        Case{"PlaceholderAsLevelIsRejected", {"-l", "%value%"}, {}, 2, {}, {usage_line, "'%value%'"}, {}},
        Case{"PlaceholderInUnknownOptionIsRejected", {"--bogus%original_token%"}, {}, 2, {},
             {usage_line, "'--bogus%original_token%'"}, {}},
        Case{"PlaceholderInUnknownShortOptionIsRejected", {"-%original_token%x"}, {}, 2, {},
             {usage_line, "'-%original_token%x'"}, {}},
        Case{"PlaceholderInAmbiguousOptionIsRejected", {"--keep=%original_token%"}, {}, 2, {},
             {usage_line, "'--keep=%original_token%' is ambiguous"}, {}},
        Case{"LineBreakInRejectedArgumentIsEscaped", {"--bogus\nError: forged line"}, {}, 2, {},
             {"'--bogus\\nError: forged line'"}, {"\nError: forged line"}},
        Case{"MissingPasswordEndsWithErrorLineNamingTheSources", {}, {}, 1, {},
             {banner, missing_password, "-p/--password", "USER_PASSWORD", "QUARNSYNC_SERVER_PASSWORD",
              "(Version: 1.1.6)"},
             {"Failure:"}},
        Case{"MissingPasswordAtDebugShowsTrace", {"-l", "DEBUG"}, {}, 1, {}, {missing_password, "Failure: "}, {}},
        Case{"CriticalLevelShowsOnlyTheBannerOnFailure", {"--log", "CRITICAL"}, {}, 1, {}, {banner},
             {"Error"}},
        Case{"ErrorLevelStillShowsBannerButNoLaterInfo", {"-l", "ERROR", "--host", "localhost"},
             {{"USER_PASSWORD", "x"}}, std::nullopt, {}, {banner}, {"Server address", missing_password}},
        Case{"HostWithoutColonGetsDefaultPort", {"--lo", "DEBUG", "--ho", "localhost"},
             {{"USER_PASSWORD", "x"}}, std::nullopt, {}, {"Server address: localhost:8332\n"}, {}},
        Case{"HostWithSchemeKeepsNoPort", {"-l", "DEBUG", "--host", "http://localhost"},
             {{"USER_PASSWORD", "x"}}, std::nullopt, {}, {"Server address: http://localhost\n"}, {}},
        Case{"EmptyUserPasswordWinsOverCommandLine", {"-l", "DEBUG", "-p", "cli-secret", "--host", "localhost"},
             {{"USER_PASSWORD", ""}}, std::nullopt, {}, {"Server password from USER_PASSWORD"},
             {"cli-secret", missing_password}},
        Case{"EmptyPasswordOnCommandLineIsAPassword", {"-l", "DEBUG", "-p", "", "--host", "localhost"}, {},
             std::nullopt, {}, {"Server password from the command line"}, {missing_password}},
        Case{"DefaultServerPasswordSetting", {"-l", "DEBUG", "--host", "localhost"},
             {{"QUARNSYNC_SERVER_PASSWORD", "setting-secret"}}, std::nullopt, {},
             {"Server password from QUARNSYNC_SERVER_PASSWORD"}, {"setting-secret", missing_password}}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr const char* address_password = "addr-pw-4711";

struct AddressCase {
    const char* name;
    // PORT stands for the simulator's port.
    std::string host;
    // The service reaches the server and runs; otherwise it fails at start.
    bool runs;
};

class CredentialsInServerAddress : public testing::TestWithParam<AddressCase> {};

// Neither the password written into the address nor the one given with -p
// appears in any line, at the level that shows the most.
TEST_P(CredentialsInServerAddress, NeverReachTheOutput) {
    Simulator sim;
    std::string host = GetParam().host;
    if (const auto port = host.find("PORT"); port != std::string::npos) {
        host.replace(port, 4, std::to_string(sim.port()));
    }
    Process service(testing_support::quarnsync_binary(),
                    {"--host", host, "-p", std::string(Simulator::password), "-l", "DEBUG", "--delay", "100"},
                    options_with({}));
    if (GetParam().runs) {
        // Every kind of line has come once a delivery has been sent and has
        // failed: the demo site's controllers are not served here.
        ASSERT_TRUE(service.wait_for_err("Retrying update_controller")) << service.err();
        sim.control("sim.aboutToQuit");
        EXPECT_EQ(service.wait(), 0) << service.err();
    } else {
        EXPECT_EQ(service.wait(), 1) << service.err();
        EXPECT_TRUE(contains(service.err(), "Error: ")) << service.err();
    }
    const std::string output = service.out() + service.err();
    EXPECT_TRUE(contains(output, "Server address: ")) << output;
    EXPECT_FALSE(contains(output, address_password)) << output;
    EXPECT_FALSE(contains(output, std::string(Simulator::password))) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CredentialsInServerAddress,
    testing::Values(AddressCase{"WithScheme", "http://rpc:addr-pw-4711@127.0.0.1:PORT", true},
                    AddressCase{"WithoutScheme", "rpc:addr-pw-4711@127.0.0.1:PORT", true},
                    AddressCase{"NotAValidUrl", "http://rpc:addr-pw-4711/#?@127.0.0.1:PORT", false},
                    AddressCase{"NobodyListening", "http://rpc:addr-pw-4711@127.0.0.1:1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The server announces an address ending in CR LF: the failure to reach it is
// reported in one error line, and no record of the log is broken.
TEST(ServiceLog, LineBreakFromTheServerStaysInsideItsLine) {
    Simulator sim;
    Process service(testing_support::quarnsync_binary(),
                    {"--host", sim.address(), "-p", std::string(Simulator::password), "-l", "DEBUG", "--delay", "100"},
                    options_with({}));
    ASSERT_TRUE(service.wait_for_err("update_controllers\n")) << service.err();
    sim.control("sim.hostAddressChanged", {boost::json::value(sim.address() + "\r\n")});
    EXPECT_EQ(service.wait(), 1) << service.err();
    EXPECT_TRUE(contains(service.err(), "\nError: invalid address ws://127.0.0.1:" + std::to_string(sim.port()) +
                                            "\\r\\n/ws (Version: 1.1.6)\n"))
        << service.err();
    EXPECT_FALSE(contains(service.err(), "\r")) << service.err();
}

// A child that is not given a pseudo-terminal has the test's own terminal, if any.
bool test_has_terminal() {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(PasswordPrompt, WithoutTerminalFailsWithClearErrorLine) {
    if (test_has_terminal()) GTEST_SKIP() << "the tests run with a controlling terminal";
    Process process(testing_support::quarnsync_binary(), {"-p"}, options_with({}));
    EXPECT_EQ(process.wait(), 1);
    EXPECT_TRUE(contains(process.err(), "Error: cannot ask for the password: no terminal")) << process.err();
}

struct PromptCase {
    const char* name;
    Env env;
    std::string expected_source;
};

class PasswordPromptOnTerminal : public testing::TestWithParam<PromptCase> {};

TEST_P(PasswordPromptOnTerminal, LastWordPromptsAndReadsWithoutEcho) {
    Process process(testing_support::quarnsync_binary(), {"-l", "DEBUG", "--host", "localhost", "-p"},
                    options_with(GetParam().env, true));
    ASSERT_TRUE(process.wait_for_terminal("Password: ")) << process.err();
    process.type("typed-secret\n");
    ASSERT_TRUE(process.wait_for_err("Server password from ")) << process.err();
    EXPECT_TRUE(contains(process.err(), "Server password from " + GetParam().expected_source)) << process.err();
    ASSERT_TRUE(process.wait().has_value());
    EXPECT_FALSE(contains(process.terminal_output(), "typed-secret")) << process.terminal_output();
    EXPECT_FALSE(contains(process.err(), "typed-secret"));
}

INSTANTIATE_TEST_SUITE_P(Sources, PasswordPromptOnTerminal,
                         testing::Values(PromptCase{"TypedPassword", {}, "the command line"},
                                         PromptCase{"UserPasswordStillWins", {{"USER_PASSWORD", "env"}},
                                                    "USER_PASSWORD"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordPrompt, FollowedByAnotherOptionPromptsAndKeepsThatOption) {
    Process process(testing_support::quarnsync_binary(), {"-p", "--log", "DEBUG", "--host", "localhost"},
                    options_with({}, true));
    ASSERT_TRUE(process.wait_for_terminal("Password: "));
    process.type("x\n");
    EXPECT_TRUE(process.wait_for_err("Server password from the command line")) << process.err();
}

TEST(PasswordPrompt, EndOfInputFailsInsteadOfTakingAnEmptyPassword) {
    Process process(testing_support::quarnsync_binary(), {"-p"}, options_with({}, true));
    ASSERT_TRUE(process.wait_for_terminal("Password: "));
    process.type("\x04");  // end of input on an empty line
    EXPECT_EQ(process.wait(), 1);
    EXPECT_TRUE(contains(process.err(), "Error: cannot ask for the password")) << process.err();
}

TEST(PasswordPrompt, InterruptWhileTypingEndsTheProcessBySignal) {
    Process process(testing_support::quarnsync_binary(), {"-p", "-l", "DEBUG"}, options_with({}, true));
    ASSERT_TRUE(process.wait_for_terminal("Password: "));
    process.type("half");
    process.type("\x03");  // Ctrl-C
    EXPECT_EQ(process.wait(), 128 + 2);
    EXPECT_FALSE(contains(process.err(), "Server password from"));
}

}  // namespace
