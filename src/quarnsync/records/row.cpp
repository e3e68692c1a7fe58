/*
 * Finds a row's fields by name and copies rows into standalone JSON values.
 */
#include "quarnsync/records/row.hpp"

namespace quarnsync {

namespace json = boost::json;

const json::value* Row::if_contains(std::string_view key) const {
    const std::size_t count = size();
    const std::string_view* names = keys();
    for (std::size_t index = 0; index < count; ++index) {
        // Names and values run in parallel, so the name's index finds its value.
        if (names[index] == key) return _values + index;
    }
    return nullptr;
}

json::value Row::to_json(const json::storage_ptr& storage) const {
    // Without this, a non-record, having size 0, would become an empty object.
    if (!is_record()) return json::value(*_values, storage);
    return to_object(storage);
}

json::object Row::to_object(const json::storage_ptr& storage) const {
    json::object object(storage);
    object.reserve(size());
    for (const Field field : *this) object.emplace(field.key(), field.value());
    return object;
}

}  // namespace quarnsync
