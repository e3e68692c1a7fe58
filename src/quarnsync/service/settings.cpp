/*
 * Gathers the deployment's passwords and CA file setting from credential files and environment
 * variables, and picks the server password to use. read_deployment_settings collects the values,
 * check_deployment_settings then proves that the CA file can be read and holds a certificate, and
 * resolve_password weighs the collected default against USER_PASSWORD and the command line. The
 * environment comes in as a function, so callers can supply their own. Files that cannot be read
 * end in a DeploymentSettingError that names the setting.
 */
#include "quarnsync/service/settings.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <system_error>

namespace quarnsync {

namespace {

std::optional<std::string> configured(const Environment& environment, std::string_view name) {
    std::optional<std::string> value = environment(name);
    // A variable set to nothing is treated like one that is not set.
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The whole file, or a DeploymentSettingError that says why it cannot be
// read; `setting` names what the file stands for.
std::string read_file(const std::string& file, std::string_view setting) {
    std::error_code error;
    // On Linux a directory can be opened as a stream and fails only when read, so it is told apart
    // first to give a clear reason.
    if (std::filesystem::is_directory(file, error)) {
        throw DeploymentSettingError(fmt::format("{}: cannot read {}: it is a directory", setting, file));
    }
    // Cleared so that the reason below cannot come from an earlier, unrelated failure; if it is
    // still 0 then, the text is "read failed".
    errno = 0;
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    // For an empty file this sets the fail bit of text, not of stream, so the file passes the
    // check below and gives an empty string.
    if (stream) text << stream.rdbuf();
    if (!stream || stream.bad()) {
        std::string reason = errno != 0 ? std::strerror(errno) : "read failed";
        reason.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(reason.front())));
        throw DeploymentSettingError(fmt::format("{}: cannot read {}: {}", setting, file, reason));
    }
    return text.str();
}

// The password in the credential file `name`, without its line end; nullopt
// when there is no credentials folder, no such file, or only a line end in it.
std::optional<std::string> credential(const Environment& environment, std::string_view name) {
    const std::optional<std::string> directory = environment(credentials_directory_variable);
    if (!directory || directory->empty()) return std::nullopt;
    const std::filesystem::path file = std::filesystem::path(*directory) / name;
    std::error_code error;
    // A file that is merely absent leaves error clear. With any other error the code goes on to
    // read_file, which reports it instead of passing the credential off as missing.
    if (!std::filesystem::exists(file, error) && !error) return std::nullopt;
    std::string text = read_file(file.string(), fmt::format("the credential {}", name));
    // Written with echo or an editor: the line end is no part of the password.
    if (text.ends_with('\n')) text.pop_back();
    // Runs after the line feed is gone, so "pw\r\n" gives "pw". One line end at most is removed:
    // "pw\n\n" keeps its first line feed.
    if (text.ends_with('\r')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

// The certificates that the TLS library will load from this text.
std::size_t count_certificates(const std::string& text) {
    // The BIO reads from text's own memory without a copy, so text must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                     &BIO_free);
    if (!input) throw std::bad_alloc();
    std::size_t count = 0;
    // Each call continues where the last one stopped and returns a certificate that the caller
    // must free. Null means the end or a block that cannot be parsed, so certificates after such a
    // block are not counted.
    while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        ++count;
    }
    ERR_clear_error();  // the end of the text reads as a failure
    return count;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

DeploymentSettings read_deployment_settings(const Environment& environment) {
    DeploymentSettings settings{
        .default_server_password = credential(environment, server_password_credential),
        .default_server_password_source = fmt::format("the credential {}", server_password_credential),
        .default_controller_password = credential(environment, controller_password_credential),
        .controller_ca_file = configured(environment, controller_ca_file_variable),
    };
    // The environment is asked only when the credential gave nothing. The source changes along
    // with the password, so that the two keep matching.
    if (!settings.default_server_password) {
        settings.default_server_password = configured(environment, server_password_variable);
        settings.default_server_password_source = server_password_variable;
    }
    if (!settings.default_controller_password) {
        settings.default_controller_password = configured(environment, controller_password_variable);
    }
    return settings;
}

void check_deployment_settings(const DeploymentSettings& deployment) {
    if (!deployment.controller_ca_file) return;
    const std::string& file = *deployment.controller_ca_file;
    const std::string text = read_file(file, controller_ca_file_variable);
    if (count_certificates(text) == 0) {
        throw DeploymentSettingError(
            fmt::format("{}: {} holds no certificate (expected PEM, \"-----BEGIN CERTIFICATE-----\")",
                        controller_ca_file_variable, file));
    }
}

MissingPasswordError::MissingPasswordError()
    : std::runtime_error(
          "no server password: give it with -p/--password, in the environment variable "
          "USER_PASSWORD, or as the default server password in the credential server-password "
          "or in QUARNSYNC_SERVER_PASSWORD") {}

// The order is USER_PASSWORD, the command line, then the deployment's default. The source is
// returned beside the password to tell which one won.
ResolvedPassword resolve_password(const std::optional<std::string>& command_line_password,
                                  const DeploymentSettings& deployment, const Environment& environment) {
    if (std::optional<std::string> from_environment = environment("USER_PASSWORD")) {
        return {*from_environment, "USER_PASSWORD"};
    }
    if (command_line_password) return {*command_line_password, "the command line"};
    if (deployment.default_server_password) {
        return {*deployment.default_server_password, deployment.default_server_password_source};
    }
    throw MissingPasswordError();
}

}  // namespace quarnsync
