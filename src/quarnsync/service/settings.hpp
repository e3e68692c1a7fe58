#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarnsync {

// Looks up one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The environment of this process.
std::optional<std::string> process_environment(std::string_view name);

// The environment variables of the deployment settings.
inline constexpr std::string_view server_password_variable = "QUARNSYNC_SERVER_PASSWORD";
inline constexpr std::string_view controller_password_variable = "QUARNSYNC_CONTROLLER_PASSWORD";
inline constexpr std::string_view controller_ca_file_variable = "QUARNSYNC_CONTROLLER_CA_FILE";

// The passwords as systemd credentials: files of these names in the folder
// that CREDENTIALS_DIRECTORY names (LoadCredential= of the unit).
inline constexpr std::string_view credentials_directory_variable = "CREDENTIALS_DIRECTORY";
inline constexpr std::string_view server_password_credential = "server-password";
inline constexpr std::string_view controller_password_credential = "controller-password";

// Settings that come with the installation rather than the command line.
// The service has no built-in password; an unset or empty variable means "not configured".
struct DeploymentSettings {
    // The credential server-password, else QUARNSYNC_SERVER_PASSWORD.
    std::optional<std::string> default_server_password;
    // Where it came from, for the log; never the password itself.
    std::string default_server_password_source;
    // The credential controller-password, else QUARNSYNC_CONTROLLER_PASSWORD.
    std::optional<std::string> default_controller_password;
    // File of trusted certificates for controller connections; absent: the system's.
    std::optional<std::string> controller_ca_file;  // QUARNSYNC_CONTROLLER_CA_FILE
};

// A password's credential file wins over its variable when it holds one
// (its line end dropped); an empty or missing file leaves the variable in
// force. Throws DeploymentSettingError for a credential that cannot be read.
DeploymentSettings read_deployment_settings(const Environment& environment = process_environment);

// A deployment setting that cannot work as configured; the text names the
// variable and its value.
class DeploymentSettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks at start what would otherwise fail only at the first delivery: the
// file of trusted certificates for controllers must be readable and hold at
// least one certificate (PEM). Throws DeploymentSettingError.
void check_deployment_settings(const DeploymentSettings& deployment);

// No password came from -p, USER_PASSWORD or the deployment settings.
class MissingPasswordError : public std::runtime_error {
public:
    MissingPasswordError();
};

struct ResolvedPassword {
    std::string password;
    std::string_view source;  // where it came from, for the log; never the password itself
};

// The server password: USER_PASSWORD when it is set (even empty), else the
// command line's (given or typed), else the default server password.
ResolvedPassword resolve_password(const std::optional<std::string>& command_line_password,
                             const DeploymentSettings& deployment,
                             const Environment& environment = process_environment);

}  // namespace quarnsync
