#include "quarnsync/records/row_table.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

// Values per chunk of a store: a few hundred kilobytes; the first chunks
// are smaller, so that a store of a few changed rows stays small.
constexpr std::size_t chunk_values = std::size_t(1) << 14;
constexpr std::size_t first_chunk_values = 256;

// A table shares the stores of the rows before it as long as they hold at
// most about a quarter more rows than it has, in at most this many stores.
constexpr std::size_t most_stores = 8;
constexpr std::size_t spare_rows = 64;

// The values a shape may hold for its rows: most rows of a large model leave
// a few dates empty or a flag unset, each of which would take a value's room
// in every row.
const json::value null_value;
const json::value true_value(true);
const json::value false_value(false);

const json::value* fixed_value(const json::value& value) {
    if (value.is_null()) return &null_value;
    if (const bool* flag = value.if_bool()) return *flag ? &true_value : &false_value;
    return nullptr;
}

// A store holds values in at most this many shapes; rows of many ways of
// leaving fields empty hold every value instead, so that shapes stay few.
constexpr std::size_t most_fixing_shapes = 256;

}  // namespace

// The values live in the arena of a prepared map: the strings of a large
// model cost no allocation each.
class RowStore {
public:
    RowStore() : storage(new_map_storage()) {}
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    std::size_t memory_bytes() const {
        std::size_t bytes = name_bytes;
        for (const auto& shape : shapes) {
            bytes += shape.names.capacity() * sizeof(std::string_view) +
                     shape.fixed.capacity() * sizeof(const json::value*);
        }
        for (const json::array& chunk : chunks) {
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

    json::storage_ptr storage;
    // The values, row after row; a row's values lie in one chunk.
    std::vector<json::array> chunks;
    // Each distinct sequence of field names, and the names themselves.
    std::deque<RowShape> shapes;
    std::deque<std::string> names;
    std::size_t name_bytes = 0;
    // The rows written into the store, by whichever tables share it.
    std::size_t rows = 0;
};

const json::value* Row::if_contains(std::string_view key) const {
    const std::size_t count = size();
    const std::string_view* names = keys();
    const json::value* const* held = fixed();
    if (held == nullptr) {
        for (std::size_t index = 0; index < count; ++index) {
            if (names[index] == key) return _values + index;
        }
        return nullptr;
    }
    const json::value* value = _values;
    for (std::size_t index = 0; index < count; ++index) {
        if (held[index] != nullptr) {
            if (names[index] == key) return held[index];
            continue;
        }
        if (names[index] == key) return value;
        ++value;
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

// Generations are counted, not told apart by address: a table may be gone
// and another built where it was while its number is still remembered.
RowTable::RowTable() : _store(std::make_shared<RowStore>()) {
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
            builder.add_other(json::value(row, builder.storage()));
            continue;
        }
        names.clear();
        values.clear();
        for (const auto& field : *record) {
            names.push_back(builder.name_at(names.size(), field.key()));
            values.emplace_back(field.value(), builder.storage());
        }
        builder.add_record(names, values);
    }
    builder.finish();
}

std::size_t RowTable::position(const Row* row) const {
    if (_rows.empty() || row < _rows.data() || row >= _rows.data() + _rows.size()) return _rows.size();
    return static_cast<std::size_t>(row - _rows.data());
}

const ChangeSet* RowTable::changes_since(const RowTable& last) const {
    if (&last == this) return &ChangeSet::none();
    return _changes.against() == last._generation ? &_changes : nullptr;
}

std::optional<std::vector<std::uint32_t>> RowTable::rows_before(const RowTable& last) const {
    const ChangeSet* changes = changes_since(last);
    if (changes == nullptr) return std::nullopt;
    // Rows found again by id after all were read may still stand in order:
    // each is checked to bear the id of the row before at its place.
    const bool check_ids = !changes->in_order();
    const std::span<const std::uint32_t> added = changes->added();
    const std::span<const std::uint32_t> removed = changes->removed();
    const std::span<const ChangeSet::Changed> changed = changes->changed();
    std::vector<std::uint32_t> last_of(_rows.size(), no_row);
    std::size_t next_added = 0, next_removed = 0, next_changed = 0;
    std::uint32_t cursor = 0;
    const auto skip_removed = [&] {
        while (next_removed < removed.size() && removed[next_removed] == cursor) {
            ++next_removed;
            ++cursor;
        }
    };
    for (std::uint32_t index = 0; index < _rows.size(); ++index) {
        if (next_added < added.size() && added[next_added] == index) {
            ++next_added;
            continue;
        }
        skip_removed();
        if (cursor >= last.size()) return std::nullopt;
        if (next_changed < changed.size() && changed[next_changed].position == index) {
            if (changed[next_changed++].last_position != cursor) return std::nullopt;
        } else if (check_ids && !json_same_member(last[cursor], _rows[index], "id")) {
            return std::nullopt;
        }
        last_of[index] = cursor++;
    }
    skip_removed();
    if (cursor != last.size() || next_removed != removed.size() || next_changed != changed.size()) {
        return std::nullopt;
    }
    return last_of;
}

bool RowTable::borrows_unchanged_from(const RowTable& last) const {
    return &last == this || (_borrows_unchanged && _changes.against() == last._generation);
}

json::array RowTable::to_json(const json::storage_ptr& storage) const {
    json::array rows(storage);
    rows.reserve(_rows.size());
    for (const Row& row : _rows) rows.push_back(row.to_json(storage));
    return rows;
}

std::size_t RowTable::memory_bytes() const {
    std::size_t bytes = own_memory_bytes();
    for (const auto& store : _borrowed) bytes += store->memory_bytes();
    return bytes;
}

std::size_t RowTable::own_memory_bytes() const {
    return _rows.capacity() * sizeof(Row) + _changes.memory_bytes() + _store->memory_bytes();
}

RowTableBuilder::RowTableBuilder(RowTable& table) : _table(table), _store(*table._store) {}

const json::storage_ptr& RowTableBuilder::storage() const { return _store.storage; }

std::string_view RowTableBuilder::name(std::string_view text) {
    if (const auto found = _names.find(text); found != _names.end()) return found->second;
    const std::string_view kept = _store.names.emplace_back(text);
    _store.name_bytes += text.size();
    _names.emplace(kept, kept);
    return kept;
}

const RowShape* RowTableBuilder::shape(std::span<const std::string_view> names,
                                       std::span<const json::value* const> fixed) {
    // Rows of one model are mostly written with the same names; names the
    // builder gave are the same text at the same place.
    const auto same_as = [&](const RowShape& shape) {
        if (shape.names.size() != names.size()) return false;
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (shape.names[index].data() != names[index].data()) return false;
        }
        if (shape.fixed.empty()) return fixed.empty();
        return fixed.size() == shape.fixed.size() && std::equal(fixed.begin(), fixed.end(), shape.fixed.begin());
    };
    if (_last_shape != nullptr && same_as(*_last_shape)) return _last_shape;
    _signature.clear();
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::string_view name = names[index];
        _signature += std::to_string(name.size());
        // What the field holds: its own value, or the one of the shape.
        _signature += fixed.empty() || fixed[index] == nullptr ? ':'
                      : fixed[index] == &null_value             ? 'n'
                      : fixed[index] == &true_value             ? 't'
                                                                : 'f';
        _signature += name;
    }
    auto [found, added] = _shapes.try_emplace(_signature, nullptr);
    if (added) {
        RowShape& shape = _store.shapes.emplace_back(
            RowShape{std::vector<std::string_view>(names.begin(), names.end()),
                     std::vector<const json::value*>(fixed.begin(), fixed.end())});
        found->second = &shape;
        if (!fixed.empty()) ++_fixing_shapes;
        for (std::size_t index = 0; index < shape.names.size(); ++index) {
            for (std::size_t other = 0; other < index; ++other) {
                if (shape.names[other].data() == shape.names[index].data()) _with_repeats.insert(&shape);
            }
        }
    }
    _last_shape = found->second;
    return _last_shape;
}

json::value* RowTableBuilder::place_for(std::size_t count) {
    auto& chunks = _store.chunks;
    if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < count) {
        const std::size_t values =
            chunks.empty() ? first_chunk_values : std::min(chunk_values, 2 * chunks.back().capacity());
        chunks.emplace_back(_store.storage).reserve(std::max(count, values));
    }
    return chunks.back().data() + chunks.back().size();
}

Row RowTableBuilder::place_record(std::span<const std::string_view> names, std::span<json::value> values) {
    // The values the shape can hold for the row; at least one stays the
    // row's own, so that every row has a place of its own.
    boost::container::small_vector<const json::value*, 32> fixed;
    std::size_t held = 0;
    if (_fixing_shapes < most_fixing_shapes) {
        fixed.resize(values.size());
        for (std::size_t index = 0; index < values.size(); ++index) {
            fixed[index] = fixed_value(values[index]);
            if (fixed[index] != nullptr) ++held;
        }
        if (held == 0 || held == values.size()) {
            fixed.clear();
            held = 0;
        }
    }
    const RowShape* keys = shape(names, fixed);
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
        return place_record(once, last);
    }
    json::value* place = place_for(values.size() - held);
    json::array& chunk = _store.chunks.back();
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (fixed.empty() || fixed[index] == nullptr) chunk.push_back(std::move(values[index]));
    }
    ++_store.rows;
    return Row(keys, place);
}

void RowTableBuilder::add_record(std::span<const std::string_view> names, std::span<json::value> values) {
    _table._rows.push_back(place_record(names, values));
}

void RowTableBuilder::add_other(json::value&& value) {
    json::value* place = place_for(1);
    _store.chunks.back().push_back(std::move(value));
    ++_store.rows;
    _table._rows.push_back(Row(nullptr, place));
}

void RowTableBuilder::borrow(const RowTable& from, std::size_t position) {
    if (_borrowed_from != &from) {
        // Rows of one table only: those of another would need its stores too.
        if (_borrowed_from != nullptr) throw std::logic_error("rows taken over from two tables");
        _borrowed_from = &from;
        _table._borrowed.push_back(from._store);
        for (const auto& store : from._borrowed) _table._borrowed.push_back(store);
    }
    _borrowed_rows.push_back(static_cast<std::uint32_t>(_table._rows.size()));
    _table._rows.push_back(from._rows[position]);
}

void RowTableBuilder::expect(std::size_t rows) {
    // A few rows more than last time fit without growing.
    _table._rows.reserve(rows + rows / 64 + 16);
}

void RowTableBuilder::finish() {
    std::vector<Row>& rows = _table._rows;
    if (rows.capacity() - rows.size() > rows.size() / 4) rows.shrink_to_fit();
    const ChangeSet& changes = _table._changes;
    // Every row written here is a changed one: the others are shared.
    _table._borrows_unchanged =
        changes.against() != 0 && changes.in_place() && _store.rows == changes.changed().size();
    std::size_t held = _store.rows;
    for (const auto& store : _table._borrowed) held += store->rows;
    if (1 + _table._borrowed.size() > most_stores || held > rows.size() + rows.size() / 4 + spare_rows) {
        write_whole();
    }
    // The builder may outlive the read by a while: its list goes now.
    std::vector<std::uint32_t>().swap(_borrowed_rows);
}

void RowTableBuilder::write_whole() {
    if (_table._borrowed.empty()) return;
    boost::container::small_vector<std::string_view, 32> names;
    boost::container::small_vector<json::value, 32> values;
    for (const std::uint32_t position : _borrowed_rows) {
        Row& row = _table._rows[position];
        if (!row.is_record()) {
            json::value* place = place_for(1);
            _store.chunks.back().push_back(json::value(*row._values, _store.storage));
            ++_store.rows;
            row = Row(nullptr, place);
            continue;
        }
        names.clear();
        values.clear();
        for (const Row::Field field : row) {
            names.push_back(name_at(names.size(), field.key()));
            values.emplace_back(field.value(), _store.storage);
        }
        row = place_record(names, values);
    }
    _table._borrowed.clear();
    _table._borrows_unchanged = false;
}

}  // namespace quarnsync
