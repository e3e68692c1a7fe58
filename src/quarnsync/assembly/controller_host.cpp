/*
 * Holds each host as immutable shared data, a null pointer standing for none; regrouping or
 * separating that data leaves equality and order as they were.
 */
#include "quarnsync/assembly/controller_host.hpp"

#include "quarnsync/records/json_values.hpp"

#include <vector>

namespace quarnsync {

namespace json = boost::json;

const std::string ControllerHost::no_text;

ControllerHost::ControllerHost(std::string text)
    : _data(std::make_shared<const Data>(Data{Kind::text, std::move(text), nullptr})) {}

ControllerHost ControllerHost::of(const json::value& value) {
    if (value.is_null()) return {};
    // A string for which written_number_text() gives a result falls through to Kind::other, so it
    // never equals a text host.
    if (value.is_string() && !written_number_text(value)) return ControllerHost(std::string(value.get_string()));
    ControllerHost host;
    host._data = std::make_shared<const Data>(Data{Kind::other, json_text(value), value});
    return host;
}

void ControllerHost::keep_together(std::span<ControllerHost* const> hosts) {
    auto block = std::make_shared<std::vector<Data>>();
    block->reserve(hosts.size());
    for (const ControllerHost* host : hosts) {
        if (host->_data != nullptr) block->push_back(*host->_data);
    }
    std::size_t index = 0;
    for (ControllerHost* host : hosts) {
        // This pointer refers to one element but shares ownership of the whole block. The index
        // skips hosts without data, as the filling loop did: of a, none, b, the first takes
        // element 0 and the last element 1.
        if (host->_data != nullptr) host->_data = std::shared_ptr<const Data>(block, &(*block)[index++]);
    }
}

ControllerHost ControllerHost::kept_apart() const {
    ControllerHost copy;
    if (_data != nullptr) copy._data = std::make_shared<const Data>(*_data);
    return copy;
}

json::value ControllerHost::to_json() const {
    // A null _data gives Kind::none, so the other cases can read through it.
    switch (kind()) {
    case Kind::none: return nullptr;
    case Kind::text: return json::value(_data->text);
    case Kind::other: return _data->other;
    }
    return nullptr;
}

}  // namespace quarnsync
