/*
 * Maps a JSON host to a table key, testing strings before serializing because serialized text
 * would carry added quotes.
 */
#include "quarnsync/delivery/controller_host.hpp"

#include <boost/json/serialize.hpp>

namespace quarnsync {

namespace json = boost::json;

ControllerHost controller_host(const json::value& host) {
    if (host.is_null()) return std::nullopt;
    if (host.is_string()) return std::string(host.get_string());
    return json::serialize(host);
}

}  // namespace quarnsync
