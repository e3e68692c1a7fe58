#include "quarnsync/service/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quarnsync {
namespace {

Environment environment_of(std::map<std::string, std::string, std::less<>> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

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

TEST(PasswordResolution, FailsNamingAllThreeSourcesWhenNoneGivesOne) {
    for (const auto& variables : {std::map<std::string, std::string, std::less<>>{},
                                  {{"QUARNSYNC_SERVER_PASSWORD", ""}}}) {
        const Environment environment = environment_of(variables);
        try {
            resolve_password(std::nullopt, read_deployment_settings(environment), environment);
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
    const DeploymentSettings none = read_deployment_settings(environment_of({{"QUARNSYNC_CONTROLLER_CA_FILE", ""}}));
    EXPECT_EQ(none.default_server_password, std::nullopt);
    EXPECT_EQ(none.default_controller_password, std::nullopt);
    EXPECT_EQ(none.controller_ca_file, std::nullopt);

    const DeploymentSettings all = read_deployment_settings(environment_of({{"QUARNSYNC_SERVER_PASSWORD", "s"},
                                                                            {"QUARNSYNC_CONTROLLER_PASSWORD", "c"},
                                                                            {"QUARNSYNC_CONTROLLER_CA_FILE", "controllers.pem"}}));
    EXPECT_EQ(all.default_server_password, "s");
    EXPECT_EQ(all.default_controller_password, "c");
    EXPECT_EQ(all.controller_ca_file, "controllers.pem");
}

}  // namespace
}  // namespace quarnsync
