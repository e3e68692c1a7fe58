/*
 * Fetches the server's system information, keeps it for fields() and compares the reported
 * software version with a minimum. Both public checks rely on _fetch_too_old_version() and throw
 * ServerVersionError for an old version; they differ only in whether an event is logged before the
 * throw. An absent or non-text version throws from the helper itself, so no event is logged for
 * it.
 */
#include "quarnsync/delivery/server_system_info.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/server/version.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace quarnsync {

namespace json = boost::json;

namespace {

constexpr std::string_view required_version = "1.11.1";
// Development builds report "git" followed by their build date.
constexpr std::string_view development_prefix = "git";
constexpr std::string_view required_development_version = "20170920";

}  // namespace

void ServerSystemInfo::check_version() {
    if (const std::optional<std::string> version = _fetch_too_old_version()) {
        _rpc.logEvent("Software is too old: $version", {{"version", *version}}, Log::Level::warning,
                      Log::Source::unknown, "0", Log::Flags::dismissible);
        throw ServerVersionError("Software is too old: " + *version);
    }
}

void ServerSystemInfo::check_version_without_event() {
    if (const std::optional<std::string> version = _fetch_too_old_version()) {
        throw ServerVersionError("Software is too old: " + *version);
    }
}

std::optional<std::string> ServerSystemInfo::_fetch_too_old_version() {
    const json::value info = _rpc.getSystemInfo();
    // Stored before the version is judged, so fields() holds the answer even when the check then
    // throws.
    _systeminfo = info.is_object() ? info.get_object() : json::object();
    const json::value* reported = _systeminfo.if_contains("softwareVersion");
    if (reported == nullptr) {
        throw ServerVersionError("The server's system information holds no softwareVersion");
    }
    if (!reported->is_string()) {
        throw ServerVersionError("The server's softwareVersion is no text: " + log::str(*reported));
    }
    const std::string version(reported->get_string());
    log::debug("Software version: %s", version);

    std::string_view current = version;
    std::string_view required = required_version;
    // For "git20170920" the prefix goes and "20170920" is compared with the build-date minimum;
    // being equal, it passes.
    if (current.starts_with(development_prefix)) {
        current.remove_prefix(development_prefix.size());
        required = required_development_version;
    }
    // The returned text still has any "git" prefix, since only the view was shortened.
    if (parse_version(current) < parse_version(required)) return version;
    return std::nullopt;
}

}  // namespace quarnsync
