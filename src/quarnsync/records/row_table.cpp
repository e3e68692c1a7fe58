#include "quarnsync/records/row_table.hpp"

#include "quarnsync/records/records.hpp"
#include "quarnsync/records/row_table_builder.hpp"

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>

namespace quarnsync {

namespace json = boost::json;

// The values live in the arena of a prepared map: the strings of a large
// model cost no allocation each, and the next table is built in the chunks
// the last one gave back.
//
// Generations are counted, not told apart by address: a table may be gone
// and another built where it was while its number is still remembered.
RowTable::RowTable() : _storage(new_map_storage()) {
    static std::atomic<std::uint64_t> generations{0};
    _generation = ++generations;
}

RowTable::RowTable(const json::array& rows) : RowTable() {
    _rows.reserve(rows.size());
    RowTableBuilder builder(*this);
    boost::container::small_vector<std::string_view, 32> names;
    boost::container::small_vector<json::value, 32> values;
    for (const json::value& row : rows) {
        const auto* record = row.if_object();
        if (record == nullptr) {
            builder.add_other(json::value(row, _storage));
            continue;
        }
        names.clear();
        values.clear();
        for (const auto& field : *record) {
            names.push_back(builder.name_at(names.size(), field.key()));
            values.emplace_back(field.value(), _storage);
        }
        builder.add_record(names, values);
    }
}

std::size_t RowTable::position(const Row* row) const {
    if (_rows.empty() || row < _rows.data() || row >= _rows.data() + _rows.size()) return _rows.size();
    return static_cast<std::size_t>(row - _rows.data());
}

const ChangeSet* RowTable::changes_since(const RowTable& last) const {
    if (&last == this) return &ChangeSet::none();
    return _changes.against() == last._generation ? &_changes : nullptr;
}

json::array RowTable::to_json(const json::storage_ptr& storage) const {
    json::array rows(storage);
    rows.reserve(_rows.size());
    for (const Row& row : _rows) rows.push_back(row.to_json(storage));
    return rows;
}

std::size_t RowTable::memory_bytes() const {
    std::size_t bytes = _rows.capacity() * sizeof(Row) + _name_bytes + _changes.memory_bytes();
    for (const auto& shape : _shapes) bytes += shape.capacity() * sizeof(std::string_view);
    for (const json::array& chunk : _chunks) {
        bytes += chunk.capacity() * sizeof(json::value);
        for (const json::value& value : chunk) {
            // Texts longer than fit into the value itself: their size and
            // capacity (two 32-bit words), the text and its closing zero, at
            // a four-byte boundary.
            if (const auto* text = value.if_string(); text != nullptr && text->capacity() > 14) {
                bytes += (2 * sizeof(std::uint32_t) + text->capacity() + 1 + 3) / 4 * 4;
            }
        }
    }
    return bytes;
}

}  // namespace quarnsync
