/*
 * Reads deployment defaults from the environment and settles which server password applies.
 * Lookups go through an Environment callable, with process_environment() as the one that asks the
 * real process. resolve_password() tries USER_PASSWORD, then the command line, then the deployment
 * default, and throws if none is there.
 */
#include "quarnsync/settings.hpp"

#include <cstdlib>

namespace quarnsync {

namespace {

std::optional<std::string> configured(const Environment& environment, std::string_view name) {
    std::optional<std::string> value = environment(name);
    // A variable set to nothing counts as not set.
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // getenv() needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

DeploymentSettings read_deployment_settings(const Environment& environment) {
    return DeploymentSettings{
        .default_server_password = configured(environment, "QUARNSYNC_SERVER_PASSWORD"),
        .default_controller_password = configured(environment, "QUARNSYNC_CONTROLLER_PASSWORD"),
        .controller_ca_file = configured(environment, "QUARNSYNC_CONTROLLER_CA_FILE"),
    };
}

MissingPasswordError::MissingPasswordError()
    : std::runtime_error(
          "no server password: give it with -p/--password, in the environment variable "
          "USER_PASSWORD, or as the default server password in QUARNSYNC_SERVER_PASSWORD") {}

ResolvedPassword resolve_password(const std::optional<std::string>& command_line_password,
                                  const DeploymentSettings& deployment, const Environment& environment) {
    // Asked directly, not through configured(), so a variable that is set but empty still takes
    // precedence.
    if (std::optional<std::string> from_environment = environment("USER_PASSWORD")) {
        return {*from_environment, "USER_PASSWORD"};
    }
    if (command_line_password) return {*command_line_password, "the command line"};
    if (deployment.default_server_password) {
        return {*deployment.default_server_password, "QUARNSYNC_SERVER_PASSWORD"};
    }
    throw MissingPasswordError();
}

}  // namespace quarnsync
