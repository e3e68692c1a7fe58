/*
 * Turns an id into text, giving null the empty string before value_text is asked.
 */
#include "quarnsync/delivery/id_text.hpp"

#include "quarnsync/records/json_values.hpp"

namespace quarnsync {

namespace json = boost::json;

std::string id_text(const json::value& id) {
    if (id.is_null()) return {};
    return value_text(id);
}

}  // namespace quarnsync
