/*
 * Forwards event entries to the server's logEvent, with the access point as source, its id turned
 * into text and the dismissible flag set. The overloads differ only in taking the message and
 * level typed or as JSON.
 */
#include "quarnsync/delivery/event_log.hpp"

#include "quarnsync/delivery/id_text.hpp"

namespace quarnsync {

namespace json = boost::json;

void EventLog::log_event(std::string_view templ, const json::object& params, Log::Level level,
                         const json::value& accesspoint_id) const {
    _rpc.logEvent(templ, params, level, Log::Source::access_point, id_text(accesspoint_id), Log::Flags::dismissible);
}

void EventLog::log_event(const json::value& message, const json::object& params, const json::value& level,
                         const json::value& accesspoint_id) const {
    _rpc.logEvent(message, params, level, Log::Source::access_point, id_text(accesspoint_id), Log::Flags::dismissible);
}

}  // namespace quarnsync
