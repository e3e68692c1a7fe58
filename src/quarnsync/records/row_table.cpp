#include "quarnsync/records/row_table.hpp"

#include "quarnsync/records/records.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

// Values per chunk of a table: a few hundred kilobytes.
constexpr std::size_t chunk_values = std::size_t(1) << 14;

}  // namespace

const json::value* Row::if_contains(std::string_view key) const {
    const std::size_t count = size();
    const std::string_view* names = keys();
    for (std::size_t index = 0; index < count; ++index) {
        if (names[index] == key) return _values + index;
    }
    return nullptr;
}

json::value Row::to_json(const json::storage_ptr& storage) const {
    if (!is_record()) return json::value(*_values, storage);
    return to_object(storage);
}

json::object Row::to_object(const json::storage_ptr& storage) const {
    json::object object(storage);
    object.reserve(size());
    for (const Field field : *this) object.emplace(field.key(), field.value());
    return object;
}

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

std::string_view RowTableBuilder::name(std::string_view text) {
    if (const auto found = _names.find(text); found != _names.end()) return found->second;
    const std::string_view kept = _table._names.emplace_back(text);
    _table._name_bytes += text.size();
    _names.emplace(kept, kept);
    return kept;
}

const std::vector<std::string_view>* RowTableBuilder::shape(std::span<const std::string_view> names) {
    // Rows of one model are mostly written with the same names; names the
    // builder gave are the same text at the same place.
    const auto same_as = [&](const std::vector<std::string_view>& shape) {
        if (shape.size() != names.size()) return false;
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (shape[index].data() != names[index].data()) return false;
        }
        return true;
    };
    if (_last_shape != nullptr && same_as(*_last_shape)) return _last_shape;
    _signature.clear();
    for (const std::string_view name : names) {
        _signature += std::to_string(name.size());
        _signature += ':';
        _signature += name;
    }
    auto [found, added] = _shapes.try_emplace(_signature, nullptr);
    if (added) {
        auto& shape = _table._shapes.emplace_back(names.begin(), names.end());
        found->second = &shape;
        for (std::size_t index = 0; index < shape.size(); ++index) {
            for (std::size_t other = 0; other < index; ++other) {
                if (shape[other].data() == shape[index].data()) _with_repeats.insert(&shape);
            }
        }
    }
    _last_shape = found->second;
    return _last_shape;
}

json::value* RowTableBuilder::place_for(std::size_t count) {
    auto& chunks = _table._chunks;
    if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < count) {
        chunks.emplace_back(_table._storage).reserve(std::max(count, chunk_values));
    }
    return chunks.back().data() + chunks.back().size();
}

void RowTableBuilder::add_record(std::span<const std::string_view> names, std::span<json::value> values) {
    const std::vector<std::string_view>* keys = shape(names);
    if (_with_repeats.contains(keys)) {
        // A name given twice stands at its first place with its last value,
        // as in a parsed JSON object.
        std::vector<std::string_view> once;
        std::vector<json::value> last;
        for (std::size_t index = 0; index < names.size(); ++index) {
            const auto found = std::find_if(once.begin(), once.end(),
                                            [&](std::string_view name) { return name.data() == names[index].data(); });
            if (found == once.end()) {
                once.push_back(names[index]);
                last.push_back(std::move(values[index]));
            } else {
                last[static_cast<std::size_t>(found - once.begin())] = std::move(values[index]);
            }
        }
        add_record(once, last);
        return;
    }
    json::value* place = place_for(values.size());
    json::array& chunk = _table._chunks.back();
    for (json::value& value : values) chunk.push_back(std::move(value));
    _table._rows.push_back(Row(keys, place));
}

void RowTableBuilder::add_other(json::value&& value) {
    json::value* place = place_for(1);
    _table._chunks.back().push_back(std::move(value));
    _table._rows.push_back(Row(nullptr, place));
}

void RowTableBuilder::expect(std::size_t rows) {
    // A few rows more than last time fit without growing.
    _table._rows.reserve(rows + rows / 64 + 16);
}

void RowTableBuilder::finish() {
    std::vector<Row>& rows = _table._rows;
    if (rows.capacity() - rows.size() > rows.size() / 4) rows.shrink_to_fit();
}

}  // namespace quarnsync
