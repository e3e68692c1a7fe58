#include "quarnsync/delivery/answer_members.hpp"

namespace quarnsync {

namespace json = boost::json;

const json::value& member_or_null(const json::value& record, std::string_view name) {
    static const json::value none;
    const json::value* member = record.is_object() ? record.get_object().if_contains(name) : nullptr;
    return member != nullptr ? *member : none;
}

json::value first_accesspoint_id(const json::object& controller) {
    const json::value* accesspoints = controller.if_contains("accesspoints");
    if (accesspoints == nullptr || !accesspoints->is_object() || accesspoints->get_object().empty()) return nullptr;
    return member_or_null(accesspoints->get_object().begin()->value(), "id");
}

}  // namespace quarnsync
