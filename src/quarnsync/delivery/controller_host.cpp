/*
 * Maps a host value to its table key: null to nullopt, others by value_text.
 */
#include "quarnsync/delivery/controller_host.hpp"

#include "quarnsync/records/json_text.hpp"

namespace quarnsync {

namespace json = boost::json;

ControllerHost controller_host(const json::value& host) {
    if (host.is_null()) return std::nullopt;
    return value_text(host);
}

}  // namespace quarnsync
