/*
 * Checks how a list of command line words becomes typed settings, a help text or a rejection.
 * parse_command_line gets the words without the program name, the name to show in the usage, and a
 * callback that supplies a password when one has to be asked for. It returns a variant holding
 * either CommandLineSettings or HelpRequested, and throws CommandLineError for a line it refuses.
 * The tests pass callbacks that return a fixed string, some of them counting their calls, so
 * nothing waits for a terminal. The host rule is a separate function with its own table of cases
 * at the end.
 */
#include "quarnsync/service/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

using Args = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so the prompt count starts at zero every
// time and the tests don't depend on their order.
class ParseCommandLine : public testing::Test {
protected:
    // Unwraps the settings for tests that expect an accepted line. The EXPECT_TRUE doesn't stop
    // the test. If help came back instead, std::get would then throw bad_variant_access, and a
    // CommandLineError would pass straight through; GoogleTest reports either as a failure.
    CommandLineSettings parse(const Args& args) {
        auto result = parse_command_line(args, "quarnsync", [this] {
            ++prompts;
            return std::string("typed");
        });
        EXPECT_TRUE(std::holds_alternative<CommandLineSettings>(result));
        return std::get<CommandLineSettings>(result);
    }
    // Adds up over every parse call in the same test, so a test that compares it should parse
    // once.
    int prompts = 0;
};

TEST_F(ParseCommandLine, DefaultsWithoutArguments) {
    const CommandLineSettings settings = parse({});
    EXPECT_EQ(settings.user, "rpc");
    EXPECT_EQ(settings.password, std::nullopt);
    EXPECT_EQ(settings.delay, std::chrono::milliseconds(15000));
    EXPECT_EQ(settings.host, "http://127.0.0.1:8332");
    EXPECT_EQ(settings.name, std::nullopt);
    EXPECT_FALSE(settings.keep_inexistent_authpoints);
    EXPECT_FALSE(settings.keep_default_authpoint);
    // The units differ: the idle time is compared in milliseconds and the client time-out in
    // seconds.
    EXPECT_EQ(settings.client_timeout, std::chrono::seconds(3600));
    EXPECT_EQ(settings.parallel_deliveries, 1u);
    EXPECT_EQ(settings.log_level, log::Level::WARNING);
    EXPECT_EQ(settings.status_address, std::nullopt);
    EXPECT_EQ(settings.retry_failed, std::nullopt);
    EXPECT_EQ(prompts, 0);
}

// The optional keeps two outcomes apart: nullopt means the option was absent, while an empty
// string means an empty password was given on purpose.
struct PasswordCase {
    Args args;
    std::optional<std::string> password;
    int prompts;
};

// Takes the parameter through WithParamInterface because ParseCommandLine already derives from
// testing::Test. TestWithParam would bring in a second Test base.
class PasswordOption : public ParseCommandLine, public testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordOption, PromptsExactlyWhenTheOptionHasNoValue) {
    const CommandLineSettings settings = parse(GetParam().args);
    EXPECT_EQ(settings.password, GetParam().password);
    EXPECT_EQ(prompts, GetParam().prompts);
}

// A password option prompts when it stands last or when another option follows, as in "-p -u
// admin". An empty word or an empty assignment counts as a value, so "-p" followed by "" gives an
// empty password with no prompt. The prefixes "--p" and "--pa" also fit --parallel-deliveries, yet
// must keep meaning the password.
INSTANTIATE_TEST_SUITE_P(
    Forms, PasswordOption,
    testing::Values(PasswordCase{{"-p"}, "typed", 1},
                    PasswordCase{{"--password"}, "typed", 1},
                    PasswordCase{{"-p", "--log", "DEBUG"}, "typed", 1},
                    PasswordCase{{"-p", "-u", "admin"}, "typed", 1},
                    PasswordCase{{"-p", "secret"}, "secret", 0},
                    PasswordCase{{"-psecret"}, "secret", 0},
                    PasswordCase{{"--password=secret"}, "secret", 0},
                    PasswordCase{{"--pass", "secret"}, "secret", 0},
                    PasswordCase{{"-p", ""}, "", 0},
                    PasswordCase{{"--password="}, "", 0},
                    PasswordCase{{"--pa=", "-l", "INFO"}, "", 0},
                    PasswordCase{{"--pa", "secret"}, "secret", 0},
                    PasswordCase{{"--p"}, "typed", 1},
                    // Longer than a string keeps inline, so the renamed word gets new storage.
                    PasswordCase{{"--p=a-secret-longer-than-inline"}, "a-secret-longer-than-inline", 0},
                    PasswordCase{{"--pa=a-secret-longer-than-inline"}, "a-secret-longer-than-inline", 0},
                    PasswordCase{{"-u", "admin"}, std::nullopt, 0}));

// After the bare -p the parser must go on with --log as an option of its own. Were it taken as the
// password, DEBUG would be left over as a stray word.
TEST_F(ParseCommandLine, PromptDoesNotSwallowTheFollowingOption) {
    const CommandLineSettings settings = parse({"-p", "--log", "DEBUG", "-d", "1500"});
    EXPECT_EQ(settings.log_level, log::Level::DEBUG);
    EXPECT_EQ(settings.delay, std::chrono::milliseconds(1500));
}

// Prefixes are cut where they still name one option: "--ho" is accepted while "--h" is ambiguous,
// and the two keep switches part ways only at "--keep-i" and "--keep-d".
TEST_F(ParseCommandLine, UniquePrefixesNameTheirOptions) {
    const CommandLineSettings settings =
        parse({"--us", "admin", "--del", "20", "--ho", "vantic", "--na", "X", "--keep-i",
               "--keep-d", "--cl", "7", "--lo", "ERROR"});
    EXPECT_EQ(settings.user, "admin");
    EXPECT_EQ(settings.delay, std::chrono::milliseconds(20));
    // The host comes back as typed, without a port; adding one is the job of apply_host_rule.
    EXPECT_EQ(settings.host, "vantic");
    EXPECT_EQ(settings.name, "X");
    EXPECT_TRUE(settings.keep_inexistent_authpoints);
    EXPECT_TRUE(settings.keep_default_authpoint);
    EXPECT_EQ(settings.client_timeout, std::chrono::seconds(7));
    EXPECT_EQ(settings.log_level, log::Level::ERROR);
}

// The largest values still fit the clocks' nanoseconds added to the present.
TEST_F(ParseCommandLine, LongestIdleTimeAndTimeOutAreTakenAsGiven) {
    // Both limits are the same span: 1000000000000 ms is 1000000000 s, or 10^18 ns, against a
    // signed 64-bit maximum of about 9.2 * 10^18. The rejected cases below go one unit beyond each
    // limit.
    const CommandLineSettings settings = parse({"-d", "1000000000000", "--client-timeout", "1000000000"});
    EXPECT_EQ(settings.delay, std::chrono::milliseconds(1000000000000));
    EXPECT_EQ(settings.client_timeout, std::chrono::seconds(1000000000));
}

TEST_F(ParseCommandLine, ParallelDeliveriesTakeACountFromOne) {
    EXPECT_EQ(parse({"--parallel-deliveries", "64"}).parallel_deliveries, 64u);
    EXPECT_EQ(parse({"--par", "1"}).parallel_deliveries, 1u);
}

TEST_F(ParseCommandLine, StatusAddressAndRetryOfFailedControllers) {
    const CommandLineSettings settings = parse({"--status-address", ":9100", "--retry-failed", "300"});
    // An address with nothing before the colon falls back to the loopback host. The extra
    // parentheses are needed because the preprocessor would otherwise split the macro arguments at
    // the comma inside the braces.
    EXPECT_EQ(settings.status_address, (StatusAddress{"127.0.0.1", 9100}));
    EXPECT_EQ(settings.retry_failed, std::chrono::seconds(300));
    // The brackets separate the colons of an IPv6 address from the one before the port, and are
    // dropped from the stored host. Port 0 is accepted.
    EXPECT_EQ(parse({"--status=[::1]:0"}).status_address, (StatusAddress{"::1", 0}));
    EXPECT_EQ(parse({"--retry", "1"}).retry_failed, std::chrono::seconds(1));
}

// The short and the long spelling are one option, so CRITICAL replaces INFO instead of clashing
// with it.
TEST_F(ParseCommandLine, RepeatedOptionCountsWithItsLastOccurrence) {
    EXPECT_EQ(parse({"-l", "INFO", "--log", "CRITICAL"}).log_level, log::Level::CRITICAL);
}

// An empty name must arrive as an optional that holds an empty string. A nullopt would mean the
// option was absent and would fail both comparisons.
TEST_F(ParseCommandLine, EmptyNameIsKeptForTheExtensionToReplace) {
    EXPECT_EQ(parse({"--name", ""}).name, "");
    EXPECT_EQ(parse({"--name="}).name, "");
}

struct RejectedCase {
    Args args;
    // Only a part of the message, searched for in what(), so the remaining wording can change
    // without breaking the case.
    std::string reason_fragment;
};

class RejectedCommandLine : public testing::TestWithParam<RejectedCase> {};

// The count must stay zero even for "-p -- stray", where -p has no password after it. The whole
// line therefore has to be checked before anybody is asked to type.
TEST_P(RejectedCommandLine, ThrowsWithReasonAndNeverPrompts) {
    int prompts = 0;
    try {
        parse_command_line(GetParam().args, "quarnsync", [&prompts] {
            ++prompts;
            return std::string();
        });
        // Records the failure without leaving the test, so the prompt count is still compared
        // afterwards.
        ADD_FAILURE() << "accepted";
    } catch (const CommandLineError& rejection) {
        EXPECT_NE(std::string(rejection.what()).find(GetParam().reason_fragment), std::string::npos)
            << rejection.what();
    }
    EXPECT_EQ(prompts, 0);
}

// Negative numbers such as "-d -5" must reach the range check as values and not be read as unknown
// short options. 9223372036854775807 is the largest signed 64-bit number, so it can be read as a
// number and must still be refused for its size. Level names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedCommandLine,
    testing::Values(RejectedCase{{"--bogus"}, "--bogus"},
                    RejectedCase{{"-l", "debug"}, "debug"},
                    RejectedCase{{"-l", "Debug"}, "choose from DEBUG"},
                    RejectedCase{{"-d", "abc"}, "abc"},
                    RejectedCase{{"-d", "1s"}, "whole milliseconds"},
                    RejectedCase{{"-d", "-5"}, "cannot be negative"},
                    RejectedCase{{"--delay=-1"}, "cannot be negative"},
                    RejectedCase{{"--client-timeout", "1.5"}, "1.5"},
                    RejectedCase{{"--client-timeout", "0"}, "the time-out must be at least 1 second"},
                    RejectedCase{{"--client-timeout", "-1"}, "the time-out must be at least 1 second"},
                    RejectedCase{{"--client-timeout=-3600"}, "the time-out must be at least 1 second"},
                    RejectedCase{{"--client-timeout", "10s"}, "'--client-timeout' is invalid"},
                    RejectedCase{{"--client-timeout", "1000000001"}, "the time-out can be at most"},
                    RejectedCase{{"--client-timeout", "9223372036854775807"}, "the time-out can be at most"},
                    RejectedCase{{"-d", "1000000000001"}, "the idle time can be at most"},
                    RejectedCase{{"-d", "99999999999999999"}, "the idle time can be at most"},
                    RejectedCase{{"-d", "9223372036854775807"}, "the idle time can be at most"},
                    RejectedCase{{"--parallel-deliveries", "0"}, "--parallel-deliveries"},
                    RejectedCase{{"--parallel-deliveries=-3"}, "--parallel-deliveries"},
                    RejectedCase{{"--retry-failed", "0"}, "--retry-failed"},
                    RejectedCase{{"--retry-failed", "-300"}, "--retry-failed"},
                    RejectedCase{{"--retry-failed", "90000"}, "--retry-failed"},
                    RejectedCase{{"--retry-failed", "5m"}, "5m"},
                    RejectedCase{{"--status-address", "9100"}, "HOST:PORT"},
                    RejectedCase{{"--status-address", "example.org:9100"}, "--status-address"},
                    RejectedCase{{"--status-address", "127.0.0.1:99999"}, "port"},
                    RejectedCase{{"-d"}, "delay"},
                    RejectedCase{{"--keep"}, "ambiguous"},
                    RejectedCase{{"--h"}, "ambiguous"},
                    RejectedCase{{"--keep-default-authpoint=yes"}, "keep-default-authpoint"},
                    RejectedCase{{"stray"}, "positional"},
                    RejectedCase{{"-p", "secret", "stray"}, "positional"},
                    RejectedCase{{"-p", "--", "stray"}, "positional"}));

struct PlaceholderCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and made
    // of letters and digits.
    const char* name;
    Args args;
    std::string reason;
};

class PlaceholderArgument : public testing::TestWithParam<PlaceholderCase> {};

// The parser's own wording, with the argument shown exactly as given.
TEST_P(PlaceholderArgument, IsRejectedWithTheArgumentAsGiven) {
    try {
        parse_command_line(GetParam().args, "quarnsync", [] { return std::string(); });
        ADD_FAILURE() << "accepted";
    } catch (const CommandLineError& rejection) {
        // The reason is a std::string, so this compares the full text and not two pointers. A
        // change of wording in these messages has to be repeated in the table.
        EXPECT_EQ(rejection.what(), GetParam().reason);
    }
}

// The arguments contain words between percent signs that look like slots of a message template.
// They must appear in the message untouched, even twice in a row as in "1%value%%value%". The
// delay message ends with a hint about the expected form, while the one for the client time-out
// stops after "is invalid".
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderArgument,
    testing::Values(
        PlaceholderCase{"DelayValue", {"-d", "%value%"},
                        "the argument ('%value%') for option '--delay' is invalid: give the idle time in whole "
                        "milliseconds, such as 15000"},
        PlaceholderCase{"ClientTimeoutAssignment", {"--client-timeout=1%value%%value%"},
                        "the argument ('1%value%%value%') for option '--client-timeout' is invalid"},
        PlaceholderCase{"LevelChoice", {"-l", "%value%"},
                        "invalid choice '%value%' for option '--log' "
                        "(choose from DEBUG, INFO, WARNING, ERROR, CRITICAL)"},
        PlaceholderCase{"UnknownLongOption", {"--bogus%original_token%"},
                        "unrecognised option '--bogus%original_token%'"},
        PlaceholderCase{"UnknownShortOption", {"-%original_token%x"}, "unrecognised option '-%original_token%x'"},
        PlaceholderCase{"AmbiguousOption", {"--keep=%original_token%"},
                        "option '--keep=%original_token%' is ambiguous and matches '--keep-default-authpoint', and "
                        "'--keep-inexistent-authpoints'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCommandLineHelp, WinsOverOtherOptionsAndListsTheHelpTexts) {
    const auto result = parse_command_line({"-u", "x", "--help"}, "quarnsync",
                                           [] { return std::string(); });
    // Stops the test here if settings came back, because the std::get on the next line would
    // throw.
    ASSERT_TRUE(std::holds_alternative<HelpRequested>(result));
    const std::string& text = std::get<HelpRequested>(result).text;
    for (const char* fragment :
         {"usage: quarnsync", "Synchronize Vantic/Controller", "Set the needed idle time in milliseconds",
          "Set the timeout in seconds of a client connection", "Set the logging level", "--password"}) {
        EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
    }
}

TEST(ParseCommandLineHelp, EveryOptionHasAHelpText) {
    const auto result = parse_command_line({"--help"}, "quarnsync", [] { return std::string(); });
    std::istringstream text(std::get<HelpRequested>(result).text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // An option stands at the left with its text in a column further right,
    // or on the next line when the option itself is too wide.
    int options = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Option lines are recognised by exactly two spaces and a dash. Wrapped help text is
        // indented further and is skipped.
        if (!lines[i].starts_with("  -")) continue;
        ++options;
        // Three spaces can't match the two-space indent, so the first hit is the gap between the
        // option and its text. Trailing spaces alone don't count as text, hence the search for
        // another character after the gap.
        const std::size_t gap = lines[i].find("   ");
        const bool text_beside = gap != std::string::npos && lines[i].find_first_not_of(' ', gap) != std::string::npos;
        // The bounds check comes first, since the last line has no successor. A line of blanks
        // isn't accepted as help text either.
        const bool text_below = i + 1 < lines.size() && lines[i + 1].starts_with("          ") &&
                                lines[i + 1].find_first_not_of(' ') != std::string::npos;
        EXPECT_TRUE(text_beside || text_below) << lines[i];
    }
    // Guards against the loop passing because it recognised no lines. Adding or removing an option
    // means changing this number.
    EXPECT_EQ(options, 15);
}

TEST(ParseCommandLineHelp, NamesTheEnvironmentAfterTheOptions) {
    const auto result = parse_command_line({"--help"}, "quarnsync", [] { return std::string(); });
    const std::string& text = std::get<HelpRequested>(result).text;
    EXPECT_TRUE(text.starts_with(usage("quarnsync") + "\nSynchronize Vantic/Controller\n\noptions:\n")) << text;
    const std::size_t last_option = text.find("  --check ");
    const std::size_t environment = text.find("\nenvironment (the deployment settings):\n");
    // Both positions must be real before they are compared: npos is the largest value, so a
    // missing environment heading would let the order check below pass.
    ASSERT_NE(last_option, std::string::npos) << text;
    ASSERT_NE(environment, std::string::npos) << text;
    EXPECT_LT(last_option, environment);
    for (const char* variable : {"USER_PASSWORD", "QUARNSYNC_SERVER_PASSWORD", "QUARNSYNC_CONTROLLER_PASSWORD",
                                 "QUARNSYNC_CONTROLLER_CA_FILE", "CREDENTIALS_DIRECTORY", "server-password",
                                 "controller-password"}) {
        // The search starts at the environment heading, so a name mentioned only among the options
        // doesn't count.
        EXPECT_NE(text.find(variable, environment), std::string::npos) << variable;
    }
}

// "--c" fits both --client-timeout and --check but must keep selecting the time-out, here 60
// seconds. The check switch needs at least "--ch" and takes no value.
TEST(CheckOption, IsASwitchAndTheShortestPrefixKeepsNamingTheClientTimeout) {
    const auto check = parse_command_line({"--check"}, "quarnsync", [] { return std::string(); });
    EXPECT_TRUE(std::get<CommandLineSettings>(check).check);
    EXPECT_FALSE(std::get<CommandLineSettings>(parse_command_line({}, "quarnsync", [] { return std::string(); })).check);
    const auto prefix = parse_command_line({"--c", "60", "--ch"}, "quarnsync", [] { return std::string(); });
    EXPECT_EQ(std::get<CommandLineSettings>(prefix).client_timeout, std::chrono::seconds(60));
    EXPECT_TRUE(std::get<CommandLineSettings>(prefix).check);
}

struct HostCase {
    std::string given;
    std::string address;
};

class HostRule : public testing::TestWithParam<HostCase> {};

TEST_P(HostRule, AppendsThePortOnlyWithoutAnyColon) {
    EXPECT_EQ(apply_host_rule(GetParam().given), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(Addresses, HostRule,
                         testing::Values(HostCase{"vantic", "vantic:8332"},
                                         HostCase{"10.0.0.5", "10.0.0.5:8332"},
                                         HostCase{"http://vantic", "http://vantic"},
                                         HostCase{"http://127.0.0.1:8332", "http://127.0.0.1:8332"},
                                         HostCase{"::1", "::1"},
                                         HostCase{"", ":8332"}));

}  // namespace
}  // namespace quarnsync
