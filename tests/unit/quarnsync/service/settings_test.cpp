/*
 * Checks which source each deployment setting and the server password come from. An Environment is
 * a function from a variable's name to an optional value, so the tests pass in maps and leave the
 * process environment alone. read_deployment_settings comes first and prefers a credential file to
 * the variable; resolve_password then lets USER_PASSWORD win over the command line, and the
 * command line over that setting. The tests with credential files work in a temporary folder of
 * their own.
 */
#include "quarnsync/service/settings.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace quarnsync {
namespace {

// The returned function owns the map, so it stays valid after the caller's argument is gone. A
// name not in the map gives nullopt and a variable set to nothing gives an empty string, a
// difference the password rules depend on.
Environment environment_of(std::map<std::string, std::string, std::less<>> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        // The std::less<> comparator lets the map be searched with a string_view, without building
        // a std::string first.
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

// A command_line of nullopt means that the option was not given, which is not the same as an
// option given with empty text. The label becomes part of the test's name, so it has to be unique
// in its suite and hold just letters, digits and underscores.
struct PasswordCase {
    const char* label;
    std::optional<std::string> command_line;
    std::map<std::string, std::string, std::less<>> environment;
    std::string expected;
};

class PasswordResolution : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordResolution, PicksTheFirstSource) {
    const Environment environment = environment_of(GetParam().environment);
    EXPECT_EQ(resolve_password(GetParam().command_line, read_deployment_settings(environment), environment)
                  .password,
              GetParam().expected);
}

// Empty text counts as a password in USER_PASSWORD and on the command line and ends the search
// there. With USER_PASSWORD empty and the setting at "default", for example, the result is "" and
// not "default".
INSTANTIATE_TEST_SUITE_P(
    Sources, PasswordResolution,
    testing::Values(
        PasswordCase{"EnvironmentWinsOverCommandLine", "given", {{"USER_PASSWORD", "env"}}, "env"},
        PasswordCase{"EmptyEnvironmentStillWins", "given", {{"USER_PASSWORD", ""}}, ""},
        PasswordCase{"EmptyEnvironmentWinsOverSetting",
                     std::nullopt,
                     {{"USER_PASSWORD", ""}, {"QUARNSYNC_SERVER_PASSWORD", "default"}},
                     ""},
        PasswordCase{"CommandLineWinsOverSetting", "given", {{"QUARNSYNC_SERVER_PASSWORD", "default"}}, "given"},
        PasswordCase{"EmptyCommandLineIsAPassword", "", {{"QUARNSYNC_SERVER_PASSWORD", "default"}}, ""},
        PasswordCase{"SettingWhenNothingElse", std::nullopt, {{"QUARNSYNC_SERVER_PASSWORD", "default"}}, "default"}),
    [](const auto& info) { return std::string(info.param.label); });

// A plain test can use this suite name too, because the parameterised one is registered as
// Sources/PasswordResolution.
TEST(PasswordResolution, FailsNamingAllThreeSourcesWhenNoneGivesOne) {
    // An empty QUARNSYNC_SERVER_PASSWORD has to fail just like an absent one, unlike an empty
    // USER_PASSWORD.
    for (const auto& variables : {std::map<std::string, std::string, std::less<>>{},
                                  {{"QUARNSYNC_SERVER_PASSWORD", ""}}}) {
        const Environment environment = environment_of(variables);
        try {
            resolve_password(std::nullopt, read_deployment_settings(environment), environment);
            // Reached only if nothing was thrown. ADD_FAILURE does not return from the test as
            // FAIL would, so the second environment is still tried.
            ADD_FAILURE() << "resolved a password";
        } catch (const MissingPasswordError& failure) {
            const std::string text = failure.what();
            for (const char* source : {"-p/--password", "USER_PASSWORD", "QUARNSYNC_SERVER_PASSWORD"}) {
                EXPECT_NE(text.find(source), std::string::npos) << source;
            }
        }
    }
}

TEST(DeploymentSettings, UnsetOrEmptyVariablesAreNotConfigured) {
    // One variable is set but empty and the other two are absent; the three fields have to come
    // out alike as nullopt.
    const DeploymentSettings none = read_deployment_settings(environment_of({{"QUARNSYNC_CONTROLLER_CA_FILE", ""}}));
    EXPECT_EQ(none.default_server_password, std::nullopt);
    EXPECT_EQ(none.default_controller_password, std::nullopt);
    EXPECT_EQ(none.controller_ca_file, std::nullopt);

    const DeploymentSettings all = read_deployment_settings(environment_of({{"QUARNSYNC_SERVER_PASSWORD", "s"},
                                                                            {"QUARNSYNC_CONTROLLER_PASSWORD", "c"},
                                                                            {"QUARNSYNC_CONTROLLER_CA_FILE", "controllers.pem"}}));
    EXPECT_EQ(all.default_server_password, "s");
    EXPECT_EQ(all.default_controller_password, "c");
    // The path is handed on as text; nothing in this test creates such a file.
    EXPECT_EQ(all.controller_ca_file, "controllers.pem");
}

// A credentials folder as systemd hands it to the service.
class CredentialsDirectory : public testing::Test {
protected:
    CredentialsDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarnsync-credentials-XXXXXX").string();
        // mkdtemp puts the final name in place of the six X, so it needs a writable buffer. Each
        // test object gets a new folder, which keeps tests that run at the same time out of each
        // other's files.
        directory = ::mkdtemp(pattern.data());
    }
    ~CredentialsDirectory() override { std::filesystem::remove_all(directory); }

    void write(const std::string& name, const std::string& text) {
        // Binary mode and no added line end, because the cases depend on the exact bytes in the
        // file.
        std::ofstream(directory / name, std::ios::binary) << text;
    }
    Environment environment(std::map<std::string, std::string, std::less<>> variables) const {
        // emplace leaves an entry that is already there, so a CREDENTIALS_DIRECTORY passed in by a
        // test would be kept.
        variables.emplace("CREDENTIALS_DIRECTORY", directory.string());
        return environment_of(std::move(variables));
    }

    std::filesystem::path directory;
};

// expected is what the credential gives with no variable set; nullopt means that it gives no
// password and the variable decides. from_credential selects the source that resolve_password has
// to report.
struct CredentialCase {
    const char* label;
    std::optional<std::string> file;  // the credential's bytes; nullopt: no file
    std::optional<std::string> expected;
    bool from_credential;
};

// Takes WithParamInterface and not TestWithParam, which would bring in testing::Test a second time
// beside the fixture's own.
class CredentialFile : public CredentialsDirectory, public testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialFile, WinsOverTheVariableWhenItHoldsAPassword) {
    if (GetParam().file) {
        // Both files get the same bytes, so the two passwords are held to the same rules.
        write("server-password", *GetParam().file);
        write("controller-password", *GetParam().file);
    }
    const std::map<std::string, std::string, std::less<>> variables{{"QUARNSYNC_SERVER_PASSWORD", "from-variable"},
                                                                    {"QUARNSYNC_CONTROLLER_PASSWORD", "from-variable"}};
    const Environment with_variables = environment(variables);
    const DeploymentSettings settings = read_deployment_settings(with_variables);
    const std::string expected = GetParam().expected.value_or("from-variable");
    EXPECT_EQ(settings.default_server_password, expected);
    EXPECT_EQ(settings.default_controller_password, expected);
    const ResolvedPassword resolved = resolve_password(std::nullopt, settings, with_variables);
    EXPECT_EQ(resolved.password, expected);
    EXPECT_EQ(resolved.source, GetParam().from_credential ? "the credential server-password" : "QUARNSYNC_SERVER_PASSWORD");

    // Without the variables the credential alone counts, or nothing.
    const DeploymentSettings alone = read_deployment_settings(environment({}));
    EXPECT_EQ(alone.default_server_password, GetParam().expected);
    EXPECT_EQ(alone.default_controller_password, GetParam().expected);
}

// One line end, \n or \r\n, is dropped and the rest belongs to the password: " s3 cret \n\n" keeps
// its spaces and its first newline. A file with nothing left after that gives no password, so "\n"
// leaves the choice to the variable.
INSTANTIATE_TEST_SUITE_P(
    Files, CredentialFile,
    testing::Values(CredentialCase{"LineEndDropped", "s3cret\n", "s3cret", true},
                    CredentialCase{"WithoutLineEnd", "s3cret", "s3cret", true},
                    CredentialCase{"WindowsLineEndDropped", "s3cret\r\n", "s3cret", true},
                    CredentialCase{"OnlyOneLineEndDropped", " s3 cret \n\n", " s3 cret \n", true},
                    CredentialCase{"MissingFileLeavesTheVariable", std::nullopt, std::nullopt, false},
                    CredentialCase{"EmptyFileLeavesTheVariable", "", std::nullopt, false},
                    CredentialCase{"BareLineEndLeavesTheVariable", "\n", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CredentialsDirectory, EachPasswordComesFromItsOwnFile) {
    write("controller-password", "controllers\n");
    // Just the controller file exists, so the server password falls back to its variable while the
    // controller variable is passed over.
    const DeploymentSettings settings = read_deployment_settings(environment(
        {{"QUARNSYNC_SERVER_PASSWORD", "server"}, {"QUARNSYNC_CONTROLLER_PASSWORD", "ignored"}}));
    EXPECT_EQ(settings.default_server_password, "server");
    EXPECT_EQ(settings.default_controller_password, "controllers");
}

TEST_F(CredentialsDirectory, UserPasswordAndTheCommandLineStillWinOverTheCredential) {
    write("server-password", "credential\n");
    EXPECT_EQ(resolve_password("given", read_deployment_settings(environment({})), environment({})).password, "given");
    const Environment with_user_password = environment({{"USER_PASSWORD", "env"}});
    EXPECT_EQ(resolve_password("given", read_deployment_settings(with_user_password), with_user_password).password,
              "env");
}

TEST_F(CredentialsDirectory, UnreadableCredentialFailsNamingIt) {
    // A folder in the file's place cannot be read even by root, whom file permissions would not
    // stop. Unlike a missing or empty file this has to be an error, although the variable holds a
    // usable password.
    std::filesystem::create_directory(directory / "server-password");
    try {
        read_deployment_settings(environment({{"QUARNSYNC_SERVER_PASSWORD", "from-variable"}}));
        FAIL() << "read a credential that is a folder";
    } catch (const DeploymentSettingError& failure) {
        EXPECT_EQ(std::string(failure.what()), "the credential server-password: cannot read " +
                                                   (directory / "server-password").string() + ": it is a directory");
    }
}

TEST(DeploymentSettings, EmptyCredentialsDirectoryVariableIsNoFolder) {
    // Joined to an empty folder name, the credential's name would be a relative path, looked up in
    // the working directory.
    const DeploymentSettings settings =
        read_deployment_settings(environment_of({{"CREDENTIALS_DIRECTORY", ""}, {"QUARNSYNC_SERVER_PASSWORD", "s"}}));
    EXPECT_EQ(settings.default_server_password, "s");
}

}  // namespace
}  // namespace quarnsync
