#include "quarnsync/preparations/accesspoints.hpp"

#include "quarnsync/service/log.hpp"

namespace quarnsync {

namespace json = boost::json;

RecordMap prepare_accesspoints(const RowTable& accesspoints, const json::object& functions) {
    log::debug("prepare_accesspoints");
    RecordMap records = key_by_id(accesspoints, "AccessPoints");
    for (auto& entry : records) {
        json::object& accesspoint = entry.value().get_object();
        // A code given as text is looked up as it is; null and other kinds find no name.
        const IdText code(required_field(accesspoint, "function", "AccessPoints"));
        const json::value* name = code.is_identifier() ? functions.if_contains(code.text()) : nullptr;
        accesspoint.insert_or_assign("functionName", name != nullptr ? *name : json::value(json::string()));
    }
    return records;
}

}  // namespace quarnsync
