#pragma once

#include "quarnsync/records/change_set.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// A generation of a model's rows as the server sent them: the rows, the
// table that keeps them, and the builder that fills it as the answer is read.
namespace quarnsync {

// Where a table's rows live: names, shapes and values, written while one
// table is built and never changed after. Tables read against an earlier
// generation share the stores of the rows they take over from it.
class RowStore;

// The values of a store by their numbers, each written once however many
// rows hold it. They lie in chunks of 256, 512, ... 65,536 values and then
// of 65,536 each: a number finds its chunk from its bits, and no value moves
// once written, so that a value found stays where it is.
class RowValues {
public:
    static constexpr unsigned first_chunk_bits = 8;
    static constexpr unsigned last_chunk_bits = 16;
    // The values in the chunks that double in size.
    static constexpr std::uint32_t doubling_values =
        (std::uint32_t(1) << (last_chunk_bits + 1)) - (std::uint32_t(1) << first_chunk_bits);
    static constexpr std::size_t doubling_chunks = last_chunk_bits - first_chunk_bits + 1;

    const boost::json::value& operator[](std::uint32_t number) const { return at(_chunks.data(), number); }

    // The value of `number` among the chunks at `chunks`, for readers that
    // keep them at hand while reading the values of a row.
    const boost::json::value* const* chunks() const { return _chunks.data(); }
    static const boost::json::value& at(const boost::json::value* const* chunks, std::uint32_t number) {
        if (number < doubling_values) {
            const unsigned chunk = static_cast<unsigned>(std::bit_width((number >> first_chunk_bits) + 1)) - 1;
            return chunks[chunk][number - ((std::uint32_t(1) << (chunk + first_chunk_bits)) -
                                           (std::uint32_t(1) << first_chunk_bits))];
        }
        const std::uint32_t past = number - doubling_values;
        return chunks[doubling_chunks + (past >> last_chunk_bits)][past & ((std::uint32_t(1) << last_chunk_bits) - 1)];
    }

    // The number of values chunk `chunk` holds.
    static std::size_t chunk_size(std::size_t chunk) {
        return std::size_t(1) << (chunk < doubling_chunks ? first_chunk_bits + chunk : last_chunk_bits);
    }

private:
    friend class RowStore;
    std::vector<const boost::json::value*> _chunks;
};

// The names of the fields of rows written alike, and the values some of
// them hold in every such row: a null, true or false is kept here once
// instead of in each row. Kept by the store the rows are written into.
struct RowShape {
    std::vector<std::string_view> names;
    // For each field, the value every row of the shape holds there, or null
    // where each row holds a value of its own; empty when no field has one.
    std::vector<const boost::json::value*> fixed;
    // The values the rows' numbers name: those of the store the shape is of.
    const RowValues* values = nullptr;
    // Whether the rows are records; a row that is anything else holds itself
    // as its one value, under no name.
    bool record = true;
};

// One row of a model as the server sent it, kept in its model's RowTable:
// the names of its fields are shared with every row written with the same
// names, and its values are numbers of values its store holds once however
// many rows hold them. Read like a JSON object that cannot be changed, its
// fields in the order they came.
class Row {
public:
    // A field as iteration yields it.
    class Field {
    public:
        Field(std::string_view key, const boost::json::value& value) : _key(key), _value(&value) {}
        std::string_view key() const { return _key; }
        const boost::json::value& value() const { return *_value; }

    private:
        std::string_view _key;
        const boost::json::value* _value;
    };

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Field;

        iterator() = default;
        Field operator*() const { return Field(*_key, is_fixed() ? **_fixed : RowValues::at(_chunks, *_cell)); }
        iterator& operator++() {
            if (!is_fixed()) ++_cell;
            if (_fixed != nullptr) ++_fixed;
            ++_key;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& left, const iterator& right) { return left._key == right._key; }

    private:
        friend class Row;
        iterator(const std::string_view* key, const boost::json::value* const* fixed, const std::uint32_t* cell,
                 const boost::json::value* const* chunks)
            : _key(key), _fixed(fixed), _cell(cell), _chunks(chunks) {}
        bool is_fixed() const { return _fixed != nullptr && *_fixed != nullptr; }
        const std::string_view* _key = nullptr;
        const boost::json::value* const* _fixed = nullptr;
        const std::uint32_t* _cell = nullptr;
        const boost::json::value* const* _chunks = nullptr;
    };

    // Whether the row is a record; a row that is anything else holds itself
    // as its one value, under no name, and has no fields.
    bool is_record() const { return _shape->record; }

    std::size_t size() const { return _shape->names.size(); }
    // The names of the fields in order: one list for every row of the table
    // written with the same names.
    std::span<const std::string_view> names() const { return _shape->names; }
    bool empty() const { return size() == 0; }
    iterator begin() const { return iterator(_shape->names.data(), fixed(), _cells, _shape->values->chunks()); }
    iterator end() const { return iterator(_shape->names.data() + size(), nullptr, nullptr, nullptr); }

    // The field's value, or null when the row has none.
    const boost::json::value* if_contains(std::string_view key) const;
    bool contains(std::string_view key) const { return if_contains(key) != nullptr; }

    // The row as a JSON value of its own in `storage`: an object for a record.
    boost::json::value to_json(const boost::json::storage_ptr& storage = {}) const;
    boost::json::object to_object(const boost::json::storage_ptr& storage = {}) const;

    // Whether the two rows are one row's storage: a table read against
    // another keeps the rows it takes over from it where they were. Every
    // row holds at least one number of its own, so no two rows share one
    // place otherwise.
    bool shares_values_with(const Row& other) const { return _cells == other._cells; }

private:
    friend class RowTableBuilder;

    // Two pointers: the shape (names, values held there, the store's values)
    // is the store's, shared by every row written alike; the numbers of the
    // row's own values follow.
    Row(const RowShape* shape, const std::uint32_t* cells) : _shape(shape), _cells(cells) {}

    const boost::json::value* const* fixed() const { return _shape->fixed.empty() ? nullptr : _shape->fixed.data(); }
    const boost::json::value& value_at(const std::uint32_t* cell) const { return (*_shape->values)[*cell]; }

    const RowShape* _shape;
    const std::uint32_t* _cells;
};

// The rows of one getModel answer, kept compactly and never changed: each
// sequence of field names is held once per store and shared by every row
// written with it, each value once per store however many rows hold it (a
// date, a user's id among its rights, a time profile), and a row holds a
// four-byte number for each of its values. A Boost.JSON document of the same
// rows copies every name and every value into every row and adds a name and
// a link to each value.
//
// A table read against the rows before it keeps each row written exactly
// like the one it is matched with as that row's storage, and holds the
// stores it takes rows from, so that it stays whole when the rows before are
// gone. Only the other rows are written into a store of its own.
class RowTable {
public:
    RowTable();
    // The rows of a parsed answer, copied; a row that is no object is kept as
    // it is, to be named by whoever expects records.
    explicit RowTable(const boost::json::array& rows);

    // Rows point into the table's storage, so the table stays where it is built.
    RowTable(const RowTable&) = delete;
    RowTable& operator=(const RowTable&) = delete;

    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    const Row& operator[](std::size_t index) const { return _rows[index]; }
    std::vector<Row>::const_iterator begin() const { return _rows.begin(); }
    std::vector<Row>::const_iterator end() const { return _rows.end(); }

    // The place of `row` in this table; size() when it is no row of it.
    std::size_t position(const Row* row) const;

    // The generation the table is: a number no other table of the process has.
    std::uint64_t generation() const { return _generation; }
    // What differs from the rows read before of the same model, as the
    // reader found while reading them; against no generation when read
    // without those.
    const ChangeSet& changes() const { return _changes; }
    // What differs from `last`: nothing when these are `last` themselves;
    // null when they were not read against `last`.
    const ChangeSet* changes_since(const RowTable& last) const;

    // For each row, the place of the row of `last` it was found again as
    // (`no_row` for a row added), when these were read against `last` and
    // every row found again stands in the order it stood in there, with the
    // "id" it had; else none.
    static constexpr std::uint32_t no_row = UINT32_MAX;
    std::optional<std::vector<std::uint32_t>> rows_before(const RowTable& last) const;

    // Whether every row that the changes since `last` name neither changed
    // nor added is `last`'s row at the same place, its very storage: true
    // for `last` itself, and for rows read against `last` that stand in
    // place and share what they did not change. False for any other table,
    // and for one written whole into its own store.
    bool borrows_unchanged_from(const RowTable& last) const;

    // The rows as a JSON array of their own.
    boost::json::array to_json(const boost::json::storage_ptr& storage = {}) const;

    // The bytes the table keeps alive, for measurements: its own store and
    // each store it shares rows of, once.
    std::size_t memory_bytes() const;
    // Of these, the bytes of the table itself and of its own store.
    std::size_t own_memory_bytes() const;

private:
    friend class RowTableBuilder;

    std::uint64_t _generation;
    ChangeSet _changes;
    std::vector<Row> _rows;
    // Where the rows written for this table live.
    std::shared_ptr<RowStore> _store;
    // The stores of the rows taken over from the rows read before.
    std::vector<std::shared_ptr<const RowStore>> _borrowed;
    bool _borrows_unchanged = false;
};

// Fills a RowTable row by row, holding each field name once, each sequence
// of names once, and each value once where rows repeat it.
class RowTableBuilder {
public:
    explicit RowTableBuilder(RowTable& table);
    ~RowTableBuilder();
    RowTableBuilder(const RowTableBuilder&) = delete;
    RowTableBuilder& operator=(const RowTableBuilder&) = delete;

    // The name as the table keeps it.
    std::string_view name(std::string_view text);
    // The same for the name of a record's field at `position`: rows written
    // like the last one find it without a lookup.
    std::string_view name_at(std::size_t position, std::string_view text) {
        if (_last_shape != nullptr && position < _last_shape->names.size() && _last_shape->names[position] == text) {
            return _last_shape->names[position];
        }
        return name(text);
    }
    // Adds a record whose fields have these names (each as name() gave it)
    // and values; the table keeps copies of the values, wherever they live.
    void add_record(std::span<const std::string_view> names, std::span<const boost::json::value* const> values);
    // Adds a row that is no record.
    void add_other(const boost::json::value& value);
    // Adds the row of `from` at `position` as it is: its names and values
    // stay where they are, and the table holds the stores of `from`.
    void borrow(const RowTable& from, std::size_t position);

    // Room for about `rows` rows, as many as the last read of the same model
    // gave: the list of rows then grows once instead of doubling.
    void expect(std::size_t rows);
    // The last row is added (and the changes set): the list of rows gives
    // back room it grew into and does not use, and a table whose shared
    // stores hold many more rows than it (or that shares too many stores)
    // is written whole into its own store.
    void finish();

    // What differs from the rows read before, found while reading these.
    void set_changes(ChangeSet changes) { _table._changes = std::move(changes); }

private:
    class ValueIndex;
    // How often the values of one field were found written before.
    struct Column {
        std::uint32_t values = 0;
        std::uint32_t found = 0;
        bool looked_up = true;
    };

    // The shape of rows with these names whose fields hold the values
    // `fixed` gives (null for a value of the row's own).
    const RowShape* shape(std::span<const std::string_view> names, std::span<const boost::json::value* const> fixed);
    std::uint32_t* place_for(std::size_t count);
    // The number of the value as the store holds it, written where no row
    // of the column wrote it before.
    std::uint32_t number_of(const boost::json::value& value, Column* column);
    Row place_record(std::span<const std::string_view> names, std::span<const boost::json::value* const> values);
    Row place_other(const boost::json::value& value);
    // Copies the rows taken over into the table's own store.
    void write_whole();

    RowTable& _table;
    RowStore& _store;
    // The table whose stores the table holds, and the places of the rows taken over.
    const RowTable* _borrowed_from = nullptr;
    std::vector<std::uint32_t> _borrowed_rows;
    std::unordered_map<std::string_view, std::string_view> _names;
    // Shapes by their names, each written as its length and its text, and
    // what their fields hold.
    std::unordered_map<std::string, const RowShape*> _shapes;
    const RowShape* _last_shape = nullptr;
    // Shapes that give a name more than once.
    std::unordered_set<const RowShape*> _with_repeats;
    // Shapes with values held in them; past a few hundred, rows hold every value.
    std::size_t _fixing_shapes = 0;
    std::string _signature;
    // The values written so far, found by their content, and how often each
    // field's values were found again (by the field's name as kept).
    std::unique_ptr<ValueIndex> _index;
    // A map's entries stay where they are, so the columns are kept by address below.
    std::unordered_map<const char*, Column> _columns;
    // The columns of the last shape's fields, in its order.
    std::vector<Column*> _last_columns;
    const RowShape* _last_columns_shape = nullptr;
};

}  // namespace quarnsync
