#include "quarnsync/records/row_table.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

// Numbers per chunk of a store's rows: the first chunks are small, so that a
// store of a few changed rows stays small.
constexpr std::size_t chunk_cells = std::size_t(1) << 16;
constexpr std::size_t first_chunk_cells = 256;

// A table shares the stores of the rows before it as long as they hold at
// most about a quarter more rows than it has, in at most this many stores.
constexpr std::size_t most_stores = 8;
constexpr std::size_t spare_rows = 64;

// The values a shape may hold for its rows: most rows of a large model leave
// a few dates empty or a flag unset, each of which would take a number's room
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

// A field whose values are hardly ever met again (an id, a code) is looked up
// for this many values; from then on its values are written as they come.
constexpr std::uint32_t sampled_values = 8192;
constexpr std::uint32_t fewest_found_per_mille = 100;

std::uint64_t mixed(std::uint64_t bits) {
    bits ^= bits >> 30;
    bits *= 0xbf58476d1ce4e5b9ULL;
    bits ^= bits >> 27;
    bits *= 0x94d049bb133111ebULL;
    return bits ^ (bits >> 31);
}

// Values a row holds by number where many rows hold the same: texts, numbers,
// flags and nulls. A list or an object is written for each row that holds it.
bool is_shared_kind(const json::value& value) { return !value.is_array() && !value.is_object(); }

// The hash of a value of a shared kind, telling the kinds apart: 1 and 1.0,
// and "1" and 1, are values of their own, written as they came.
std::uint64_t content_hash(const json::value& value) {
    switch (value.kind()) {
    case json::kind::string: return std::hash<std::string_view>()(value.get_string());
    case json::kind::int64: return mixed(static_cast<std::uint64_t>(value.get_int64())) + 1;
    case json::kind::uint64: return mixed(value.get_uint64()) + 2;
    case json::kind::double_: return mixed(std::bit_cast<std::uint64_t>(value.get_double())) + 3;
    case json::kind::bool_: return value.get_bool() ? 4 : 5;
    default: return 6;
    }
}

bool same_content(const json::value& left, const json::value& right) {
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
    case json::kind::string: return left.get_string() == right.get_string();
    case json::kind::int64: return left.get_int64() == right.get_int64();
    case json::kind::uint64: return left.get_uint64() == right.get_uint64();
    case json::kind::double_:
        return std::bit_cast<std::uint64_t>(left.get_double()) == std::bit_cast<std::uint64_t>(right.get_double());
    case json::kind::bool_: return left.get_bool() == right.get_bool();
    case json::kind::null: return true;
    default: return false;
    }
}

}  // namespace

// The values live in the arena of a prepared map: the strings of a large
// model cost no allocation each.
class RowStore {
public:
    RowStore() : storage(new_map_storage()) {
        other.values = &values;
        other.record = false;
    }
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    // Writes a copy of the value and gives its number.
    std::uint32_t write(const json::value& value) {
        // A chunk holds exactly the values its numbers name, whatever room the array has.
        if (value_chunks.empty() || value_chunks.back().size() == RowValues::chunk_size(value_chunks.size() - 1)) {
            if (written > UINT32_MAX - RowValues::chunk_size(value_chunks.size())) {
                throw std::length_error("more values than a row table can number");
            }
            value_chunks.emplace_back(storage).reserve(RowValues::chunk_size(value_chunks.size()));
            values._chunks.push_back(value_chunks.back().data());
        }
        value_chunks.back().emplace_back(value);
        return written++;
    }

    std::size_t memory_bytes() const {
        std::size_t bytes = name_bytes;
        for (const auto& shape : shapes) {
            bytes += shape.names.capacity() * sizeof(std::string_view) +
                     shape.fixed.capacity() * sizeof(const json::value*);
        }
        for (const auto& chunk : cell_chunks) bytes += chunk.capacity() * sizeof(std::uint32_t);
        for (const json::array& chunk : value_chunks) {
            bytes += chunk.size() * sizeof(json::value);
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
    // The values, each once, in chunks that never move, and the numbers of
    // the rows' values, row after row; a row's numbers lie in one chunk.
    std::vector<json::array> value_chunks;
    RowValues values;
    std::uint32_t written = 0;
    std::vector<std::vector<std::uint32_t>> cell_chunks;
    // Each distinct sequence of field names, and the names themselves.
    std::deque<RowShape> shapes;
    std::deque<std::string> names;
    std::size_t name_bytes = 0;
    // The shape of the rows that are no records.
    RowShape other;
    // The rows written into the store, by whichever tables share it.
    std::size_t rows = 0;
};

// The values of a store found by their content: an open table of their
// numbers, each slot holding the low half of the value's hash beside it.
class RowTableBuilder::ValueIndex {
public:
    explicit ValueIndex(const RowValues& values) : _values(values), _slots(1024, 0) {}

    // The number of a value written with the same content, or none.
    std::optional<std::uint32_t> find(const json::value& value, std::uint64_t hash) const {
        const std::uint64_t mask = _slots.size() - 1;
        const auto low = static_cast<std::uint32_t>(hash);
        for (std::uint64_t place = low & mask;; place = (place + 1) & mask) {
            const std::uint64_t slot = _slots[place];
            if (slot == 0) return std::nullopt;
            if (static_cast<std::uint32_t>(slot >> 32) != low) continue;
            const auto number = static_cast<std::uint32_t>(slot) - 1;
            if (same_content(_values[number], value)) return number;
        }
    }

    void add(std::uint64_t hash, std::uint32_t number) {
        if (2 * (_count + 1) > _slots.size()) grow();
        place((std::uint64_t(static_cast<std::uint32_t>(hash)) << 32) | (std::uint64_t(number) + 1));
        ++_count;
    }

private:
    void place(std::uint64_t slot) {
        const std::uint64_t mask = _slots.size() - 1;
        std::uint64_t at = (slot >> 32) & mask;
        while (_slots[at] != 0) at = (at + 1) & mask;
        _slots[at] = slot;
    }
    void grow() {
        std::vector<std::uint64_t> before(2 * _slots.size(), 0);
        before.swap(_slots);
        for (const std::uint64_t slot : before) {
            if (slot != 0) place(slot);
        }
    }

    const RowValues& _values;
    std::vector<std::uint64_t> _slots;
    std::size_t _count = 0;
};

const json::value* Row::if_contains(std::string_view key) const {
    const std::size_t count = size();
    const std::string_view* names = _shape->names.data();
    const json::value* const* held = fixed();
    if (held == nullptr) {
        for (std::size_t index = 0; index < count; ++index) {
            if (names[index] == key) return &value_at(_cells + index);
        }
        return nullptr;
    }
    const std::uint32_t* cell = _cells;
    for (std::size_t index = 0; index < count; ++index) {
        if (held[index] != nullptr) {
            if (names[index] == key) return held[index];
            continue;
        }
        if (names[index] == key) return &value_at(cell);
        ++cell;
    }
    return nullptr;
}

json::value Row::to_json(const json::storage_ptr& storage) const {
    if (!is_record()) return json::value(value_at(_cells), storage);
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
    boost::container::small_vector<const json::value*, 32> values;
    for (const json::value& row : rows) {
        const auto* record = row.if_object();
        if (record == nullptr) {
            builder.add_other(row);
            continue;
        }
        names.clear();
        values.clear();
        for (const auto& field : *record) {
            names.push_back(builder.name_at(names.size(), field.key()));
            values.push_back(&field.value());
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

RowTableBuilder::~RowTableBuilder() = default;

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
                     std::vector<const json::value*>(fixed.begin(), fixed.end()), &_store.values, true});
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

std::uint32_t* RowTableBuilder::place_for(std::size_t count) {
    auto& chunks = _store.cell_chunks;
    if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < count) {
        const std::size_t cells =
            chunks.empty() ? first_chunk_cells : std::min(chunk_cells, 2 * chunks.back().capacity());
        chunks.emplace_back().reserve(std::max(count, cells));
    }
    return chunks.back().data() + chunks.back().size();
}

std::uint32_t RowTableBuilder::number_of(const json::value& value, Column* column) {
    if (column == nullptr || !column->looked_up || !is_shared_kind(value)) return _store.write(value);
    if (_index == nullptr) _index = std::make_unique<ValueIndex>(_store.values);
    const std::uint64_t hash = content_hash(value);
    ++column->values;
    if (const auto found = _index->find(value, hash)) {
        ++column->found;
        return *found;
    }
    const std::uint32_t number = _store.write(value);
    _index->add(hash, number);
    const bool seldom_found =
        std::uint64_t(column->found) * 1000 < std::uint64_t(column->values) * fewest_found_per_mille;
    if (column->values >= sampled_values && seldom_found) column->looked_up = false;
    return number;
}

Row RowTableBuilder::place_record(std::span<const std::string_view> names, std::span<const json::value* const> values) {
    // The values the shape can hold for the row; at least one stays the
    // row's own, so that every row has a place of its own.
    boost::container::small_vector<const json::value*, 32> fixed;
    std::size_t held = 0;
    if (_fixing_shapes < most_fixing_shapes) {
        fixed.resize(values.size());
        for (std::size_t index = 0; index < values.size(); ++index) {
            fixed[index] = fixed_value(*values[index]);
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
        std::vector<const json::value*> last;
        for (std::size_t index = 0; index < names.size(); ++index) {
            const auto found = std::find_if(once.begin(), once.end(),
                                            [&](std::string_view name) { return name.data() == names[index].data(); });
            if (found == once.end()) {
                once.push_back(names[index]);
                last.push_back(values[index]);
            } else {
                last[static_cast<std::size_t>(found - once.begin())] = values[index];
            }
        }
        return place_record(once, last);
    }
    if (_last_columns_shape != keys) {
        // A field's column is its name's, whatever shape holds it.
        _last_columns.clear();
        for (const std::string_view name : keys->names) _last_columns.push_back(&_columns[name.data()]);
        _last_columns_shape = keys;
    }
    std::uint32_t* place = place_for(values.size() - held);
    std::vector<std::uint32_t>& chunk = _store.cell_chunks.back();
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (fixed.empty() || fixed[index] == nullptr) chunk.push_back(number_of(*values[index], _last_columns[index]));
    }
    ++_store.rows;
    return Row(keys, place);
}

Row RowTableBuilder::place_other(const json::value& value) {
    std::uint32_t* place = place_for(1);
    _store.cell_chunks.back().push_back(_store.write(value));
    ++_store.rows;
    return Row(&_store.other, place);
}

void RowTableBuilder::add_record(std::span<const std::string_view> names, std::span<const json::value* const> values) {
    _table._rows.push_back(place_record(names, values));
}

void RowTableBuilder::add_other(const json::value& value) { _table._rows.push_back(place_other(value)); }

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
    // The builder may outlive the read by a while: its lists go now.
    std::vector<std::uint32_t>().swap(_borrowed_rows);
    _index.reset();
    _columns.clear();
    _last_columns.clear();
    _last_columns_shape = nullptr;
}

void RowTableBuilder::write_whole() {
    if (_table._borrowed.empty()) return;
    boost::container::small_vector<std::string_view, 32> names;
    boost::container::small_vector<const json::value*, 32> values;
    for (const std::uint32_t position : _borrowed_rows) {
        Row& row = _table._rows[position];
        if (!row.is_record()) {
            row = place_other(row.value_at(row._cells));
            continue;
        }
        names.clear();
        values.clear();
        for (const Row::Field field : row) {
            names.push_back(name_at(names.size(), field.key()));
            values.push_back(&field.value());
        }
        row = place_record(names, values);
    }
    _table._borrowed.clear();
    _table._borrows_unchanged = false;
}

}  // namespace quarnsync
