#include "quarnsync/records/row_table.hpp"

#include "quarnsync/records/records.hpp"

#include <string>
#include <unordered_map>

namespace quarnsync {

namespace json = boost::json;

// The values live in the arena of a prepared map: the strings of a large
// model cost no allocation each, and the next table is built in the chunks
// the last one gave back.
RowTable::RowTable() : _values(new_map_storage()) {}

RowTable::RowTable(const json::array& rows) : RowTable() {
    std::size_t value_count = 0;
    for (const json::value& row : rows) {
        const auto* record = row.if_object();
        value_count += record != nullptr ? record->size() : 1;
    }
    _values.reserve(value_count);
    _rows.reserve(rows.size());

    std::unordered_map<std::string_view, std::string_view> names;
    // Shapes by their names, each written as its length and its text.
    std::unordered_map<std::string, const std::vector<std::string_view>*> shapes;
    std::string signature;
    const std::vector<std::string_view>* last_shape = nullptr;

    auto name_of = [&](std::string_view key) {
        auto found = names.find(key);
        if (found != names.end()) return found->second;
        const std::string_view kept = _names.emplace_back(key);
        _name_bytes += key.size();
        names.emplace(kept, kept);
        return kept;
    };
    auto same_names = [](const std::vector<std::string_view>& shape, const json::object& record) {
        if (shape.size() != record.size()) return false;
        std::size_t index = 0;
        for (const auto& field : record) {
            if (shape[index++] != std::string_view(field.key())) return false;
        }
        return true;
    };
    auto shape_of = [&](const json::object& record) -> const std::string_view* {
        // Rows of one model are mostly written with the same names.
        if (last_shape != nullptr && same_names(*last_shape, record)) return last_shape->data();
        signature.clear();
        for (const auto& field : record) {
            signature += std::to_string(field.key().size());
            signature += ':';
            signature.append(field.key().data(), field.key().size());
        }
        auto [found, added] = shapes.try_emplace(signature, nullptr);
        if (added) {
            auto& shape = _shapes.emplace_back();
            // Even an empty record's shape has a place, which tells it from
            // a row that is no record.
            shape.reserve(record.empty() ? 1 : record.size());
            for (const auto& field : record) shape.push_back(name_of(field.key()));
            found->second = &shape;
        }
        last_shape = found->second;
        return last_shape->data();
    };

    // Positions first: the values array must not grow while rows point into it.
    std::vector<std::size_t> starts;
    starts.reserve(rows.size());
    for (const json::value& row : rows) {
        starts.push_back(_values.size());
        if (const auto* record = row.if_object()) {
            const std::string_view* keys = shape_of(*record);
            for (const auto& field : *record) _values.push_back(field.value());
            _rows.push_back(Row(keys, nullptr, static_cast<std::uint32_t>(record->size())));
        } else {
            _values.push_back(row);
            _rows.push_back(Row(nullptr, nullptr, 1));
        }
    }
    for (std::size_t index = 0; index < _rows.size(); ++index) _rows[index]._values = _values.data() + starts[index];
}

std::size_t RowTable::position(const Row* row) const {
    if (_rows.empty() || row < _rows.data() || row >= _rows.data() + _rows.size()) return _rows.size();
    return static_cast<std::size_t>(row - _rows.data());
}

json::array RowTable::to_json(const json::storage_ptr& storage) const {
    json::array rows(storage);
    rows.reserve(_rows.size());
    for (const Row& row : _rows) rows.push_back(row.to_json(storage));
    return rows;
}

std::size_t RowTable::memory_bytes() const {
    std::size_t bytes = _values.capacity() * sizeof(json::value) + _rows.capacity() * sizeof(Row) + _name_bytes;
    for (const auto& shape : _shapes) bytes += shape.capacity() * sizeof(std::string_view);
    for (const json::value& value : _values) {
        if (const auto* text = value.if_string(); text != nullptr && text->capacity() > 14) bytes += text->capacity() + 1;
    }
    return bytes;
}

}  // namespace quarnsync
