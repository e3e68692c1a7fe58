#include "quarnsync/assembly/controller_host.hpp"

#include "quarnsync/records/json_values.hpp"

namespace quarnsync {

namespace json = boost::json;

ControllerHost ControllerHost::of(const json::value& value) {
    if (value.is_null()) return {};
    if (value.is_string() && !written_number_text(value)) return ControllerHost(std::string(value.get_string()));
    ControllerHost host;
    host._kind = Kind::other;
    host._text = json_text(value);
    host._other = value;
    return host;
}

json::value ControllerHost::to_json() const {
    switch (_kind) {
    case Kind::none: return nullptr;
    case Kind::text: return json::value(_text);
    case Kind::other: return _other;
    }
    return nullptr;
}

}  // namespace quarnsync
