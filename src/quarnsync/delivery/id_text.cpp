/*
 * Turns a JSON id into plain text; the string "7" and the number 7 both give 7.
 */
#include "quarnsync/delivery/id_text.hpp"

#include <boost/json/serialize.hpp>

namespace quarnsync {

namespace json = boost::json;

std::string id_text(const json::value& id) {
    if (id.is_string()) return std::string(id.get_string());
    if (id.is_null()) return {};
    return json::serialize(id);
}

}  // namespace quarnsync
