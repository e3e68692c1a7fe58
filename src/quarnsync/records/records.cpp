/*
 * Checks fetched rows, builds maps of records from them, and reads single records through one
 * handle, be they JSON entries or row views. key_by_id and group_by take each row through row_at
 * and required_field, read its ids with IdText, and insert the record under the id's text; a bad
 * row ends the build with a DataError. New maps take their memory from an arena that frees
 * everything at its end. RecordEntry hides which kind of record it holds, and content_equal
 * compares two of them, trying the cheap answers before it walks the fields.
 */
#include "quarnsync/records/records.hpp"

#include "quarnsync/data_error.hpp"
#include "quarnsync/records/json_values.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/json/memory_resource.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The arena of a prepared map: chunks taken from the heap and given back all
// at once. Past the first few, the chunks are equal and of moderate size,
// which is what the heap reuses best: the next map is built in the memory the
// last one gave back, without fresh pages from the system for every run. The
// first chunks are small and double in size: most arenas hold a small model
// (access points, time profiles) or the few rows a change brought, and a
// last chunk of full size would hold megabytes that no record uses.
class ChunkArena final : public json::memory_resource {
public:
    ChunkArena() = default;
    // The arena owns its chunks; a copy would free them a second time.
    ChunkArena(const ChunkArena&) = delete;
    ChunkArena& operator=(const ChunkArena&) = delete;
    ~ChunkArena() override {
        for (void* chunk : _chunks) std::free(chunk);
    }

private:
    // Chunks start at 16 KiB and double up to 4 MiB, so without oversized blocks the ninth one is
    // the first of full size.
    static constexpr std::size_t first_chunk_size = std::size_t(1) << 14;
    static constexpr std::size_t chunk_size = std::size_t(1) << 22;

    void* do_allocate(std::size_t size, std::size_t alignment) override {
        // The bytes up to the next multiple of the alignment: with an address ending in 2 past
        // such a multiple and alignment 8, the padding is 6. When the address is aligned already,
        // the outer remainder turns 8 into 0.
        const std::size_t padding = (alignment - reinterpret_cast<std::uintptr_t>(_next) % alignment) % alignment;
        if (padding + size <= _left) {
            void* block = _next + padding;
            _next += padding + size;
            _left -= padding + size;
            return block;
        }
        // Large blocks (the tables of big maps) get memory of their own.
        if (size > chunk_size / 4) return take(size);
        _last_chunk_size = _last_chunk_size == 0 ? first_chunk_size : std::min(chunk_size, 2 * _last_chunk_size);
        // A block larger than the next chunk gets the first chunk it fits in.
        while (_last_chunk_size < size + alignment) _last_chunk_size *= 2;
        // What was left of the previous chunk is given up here; it stays allocated until the arena
        // is destroyed.
        _next = static_cast<char*>(take(_last_chunk_size));
        _left = _last_chunk_size;
        // The new chunk has room for the block and its padding, so this call returns from the
        // first branch and goes no deeper.
        return do_allocate(size, alignment);
    }

    // Single blocks are not given back: a value that is replaced or a table that grows leaves its
    // old memory in the arena until the end.
    void do_deallocate(void*, std::size_t, std::size_t) override {}

    // Memory of one arena cannot stand in for that of another, so Boost.JSON moves values within
    // one arena but copies them between two.
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    void* take(std::size_t size) {
        // Room in the list is made before the chunk is taken. Otherwise push_back could throw
        // after malloc succeeded, and nothing would free the chunk.
        _chunks.reserve(_chunks.size() + 1);
        void* chunk = std::malloc(size);
        if (chunk == nullptr) throw std::bad_alloc();
        _chunks.push_back(chunk);
        return chunk;
    }

    // Every chunk, blocks with memory of their own included, for the destructor to free.
    std::vector<void*> _chunks;
    // The free rest of the newest shared chunk begins here and is _left bytes long. Blocks with
    // memory of their own leave both untouched, so small blocks go on filling that chunk.
    char* _next = nullptr;
    std::size_t _left = 0;
    std::size_t _last_chunk_size = 0;
};

}  // namespace
}  // namespace quarnsync

// Tells Boost.JSON that it may skip freeing the parts of a container one by one, as the arena
// frees them all at once. It must come before the first use of the trait for ChunkArena, which is
// in new_map_storage, and outside namespace quarnsync, where a template of boost::json cannot be
// specialized.
template <>
struct boost::json::is_deallocate_trivial<quarnsync::ChunkArena> : std::true_type {};

namespace quarnsync {

namespace {

// The field must be present in the row, since its value is read here without a test. Callers get
// it through required_field first, which ensures that.
template <class Record>
[[noreturn]] void fail_not_identifier(const Record& row, std::string_view field, std::string_view model) {
    throw DataError(model, row_id_of(row), field,
                    fmt::format("field '{}' is not an identifier: {}", field, json_text(*row.if_contains(field))));
}

// Gives an empty text instead of throwing when the id is missing or unusable, because it is called
// while the error about a row is being put together.
template <class Record>
std::string id_of(const Record& row) {
    const auto* id = row.if_contains("id");
    if (id == nullptr) {
        return {};
    }
    // For an integer id the text lies inside this object, so it is copied into a string before the
    // object goes out of scope.
    const IdText text(*id);
    return text.is_identifier() ? std::string(text.text()) : std::string();
}

// Only a missing field is an error here. A field that is present with null is returned, and the
// caller decides what null means.
template <class Record>
const json::value& field_of(const Record& row, std::string_view field, std::string_view model) {
    const auto* value = row.if_contains(field);
    if (value == nullptr) {
        throw DataError::missing_field(model, row_id_of(row), field);
    }
    return *value;
}

template <class Record>
std::string id_field_of(const Record& row, std::string_view field, std::string_view model) {
    const IdText id(required_field(row, field, model));
    if (!id.is_identifier()) {
        fail_not_identifier(row, field, model);
    }
    return std::string(id.text());
}

// Inserts `record` under `id` into the owner's map, creating the map on the owner's first record.
template <typename Record>
void add_to_group(GroupedRecordMap& groups, std::string_view owner, std::string_view id, Record&& record) {
    // An owner met for the first time has no object here yet, which is how its first record is
    // noticed.
    json::value& inner = groups[owner];
    if (!inner.is_object()) {
        // The inner map uses the storage of the outer one, so that records built there are moved
        // in and all of them end together.
        inner = json::object(groups.storage());
    }
    // When an id comes twice under one owner, the later record replaces the earlier one.
    inner.get_object().insert_or_assign(id, std::forward<Record>(record));
}

// A row whose owner is null belongs to no group and is passed over before its id is looked at. A
// missing owner field, or one that is no identifier, is an error. Both ids are read from the row,
// not from the record, which is moved from at the end.
template <typename Record>
void group_record(GroupedRecordMap& groups, const Row& row, std::string_view field,
                  std::string_view model, Record&& record) {
    const IdText owner(required_field(row, field, model));
    if (owner.is_null()) {
        return;
    }
    if (!owner.is_identifier()) {
        fail_not_identifier(row, field, model);
    }
    const IdText id(required_field(row, "id", model));
    if (!id.is_identifier()) {
        fail_not_identifier(row, "id", model);
    }
    add_to_group(groups, owner.text(), id.text(), std::forward<Record>(record));
}

using Fields = boost::container::small_vector<std::pair<std::string_view, const json::value*>, 16>;

// The list points at the record's own values, so the record or view must outlive it. Up to 16
// fields need no heap memory.
Fields fields_of(const RecordEntry& entry) {
    Fields fields;
    entry.for_each_field([&](std::string_view key, const json::value& value) { fields.emplace_back(key, &value); });
    return fields;
}

// Compares the changes position by position. False does not prove that the contents differ: the
// same changes listed in another order also give false, and content_equal then goes on to the
// fields themselves.
bool same_changes(const RowView& left, const RowView& right) {
    // Rows of two generations that one row's storage holds read alike.
    const bool same_row =
        left.row == right.row || (left.row != nullptr && right.row != nullptr && left.row->shares_values_with(*right.row));
    if (!same_row || left.change_count != right.change_count) return false;
    // Views built by one preparation share their list of keys.
    const bool same_keys = left.change_keys == right.change_keys;
    for (std::uint32_t index = 0; index < left.change_count; ++index) {
        if (!same_keys && left.change_keys[index] != right.change_keys[index]) return false;
        const json::value* a = left.change_values[index];
        const json::value* b = right.change_values[index];
        // This also settles two null pointers, which both leave the field out. If just one is
        // null, the field is missing from one side only, and the next test says so.
        if (a == b) continue;
        if (a == nullptr || b == nullptr || !json_content_equal(*a, *b)) return false;
    }
    return true;
}

}  // namespace

// The storage is counted by reference, so the arena lives as long as any map or value made in it.
json::storage_ptr new_map_storage() { return json::make_shared_resource<ChunkArena>(); }

bool is_set(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value.get_bool();
    case json::kind::int64: return value.get_int64() != 0;
    case json::kind::uint64: return value.get_uint64() != 0;
    case json::kind::double_: return value.get_double() != 0.0;
    case json::kind::string:
        // A number kept as written is a string that is not empty, so it has to be told apart
        // before the test for strings. Text 0.00 reads as 0 and is not set; 1e400 lies beyond a
        // double and is.
        if (const auto number = written_number_text(value)) {
            const WrittenValue read = written_value(*number);
            return !read.in_range || read.value != 0.0;
        }
        return !value.get_string().empty();
    case json::kind::array: return !value.get_array().empty();
    case json::kind::object: return !value.get_object().empty();
    }
    return false;
}

// Integer 17 and string "17" give the same text, so ids match whichever way the server writes
// them. The text of a string points into the value, and that of an integer into this object's own
// buffer, so neither may be used after its source is gone.
IdText::IdText(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: _kind = Kind::null; break;
    case json::kind::string:
        // A number kept as written is no identifier, as no other non-integer is.
        _kind = written_number_text(value) ? Kind::other : Kind::identifier;
        // The text is filled in for a number kept as written too, with its mark, so callers must
        // check is_identifier before they use it.
        _text = value.get_string();
        break;
    case json::kind::int64: {
        const auto end = std::to_chars(_digits, _digits + sizeof _digits, value.get_int64()).ptr;
        _kind = Kind::identifier;
        _text = std::string_view(_digits, static_cast<std::size_t>(end - _digits));
        break;
    }
    case json::kind::uint64: {
        const auto end = std::to_chars(_digits, _digits + sizeof _digits, value.get_uint64()).ptr;
        _kind = Kind::identifier;
        _text = std::string_view(_digits, static_cast<std::size_t>(end - _digits));
        break;
    }
    // Booleans, doubles, arrays and objects are no identifiers.
    default: _kind = Kind::other; break;
    }
}

// Checks every row before returning, so callers can take each element as an object. The result is
// a reference into the given value, not a copy. Rows are counted from 1 in the failure text.
const json::array& as_rows(const json::value& result, std::string_view model) {
    const auto* rows = result.if_array();
    if (rows == nullptr) {
        throw DataError(model, "", "", fmt::format("result is not a list of records: {}", json_text(result)));
    }
    for (std::size_t index = 0; index < rows->size(); ++index) {
        if (!(*rows)[index].is_object()) {
            throw DataError(model, "", "",
                            fmt::format("row {} is not a record: {}", index + 1, json_text((*rows)[index])));
        }
    }
    return *rows;
}

const json::object& as_mapping(const json::value& result, std::string_view name) {
    const auto* mapping = result.if_object();
    if (mapping == nullptr) {
        throw DataError(name, "", "", fmt::format("result is not an object: {}", json_text(result)));
    }
    return *mapping;
}

// Checks one row when it is reached, where as_rows checks them all beforehand. The index must be
// below rows.size().
const Row& row_at(const RowTable& rows, std::size_t index, std::string_view model) {
    const Row& row = rows[index];
    if (!row.is_record()) {
        throw DataError(model, "", "",
                        fmt::format("row {} is not a record: {}", index + 1, json_text(row.to_json())));
    }
    return row;
}

// JSON objects and fetched rows share one template for each of these lookups, so both follow the
// same rules and fail with the same errors.
std::string row_id_of(const json::object& row) { return id_of(row); }
std::string row_id_of(const Row& row) { return id_of(row); }

const json::value& required_field(const json::object& row, std::string_view field, std::string_view model) {
    return field_of(row, field, model);
}
const json::value& required_field(const Row& row, std::string_view field, std::string_view model) {
    return field_of(row, field, model);
}

std::string required_id(const json::object& row, std::string_view field, std::string_view model) {
    return id_field_of(row, field, model);
}
std::string required_id(const Row& row, std::string_view field, std::string_view model) {
    return id_field_of(row, field, model);
}

// Rows with the same id do not fail: the last one wins. If a row is refused, the exception
// discards the map built so far.
RecordMap key_by_id(const RowTable& rows, std::string_view model) {
    RecordMap records(new_map_storage());
    records.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = row_at(rows, index, model);
        const IdText id(required_field(row, "id", model));
        if (!id.is_identifier()) {
            fail_not_identifier(row, "id", model);
        }
        // The record is built in the map's own storage, so inserting it moves it instead of
        // copying it into the arena again.
        records.insert_or_assign(id.text(), row.to_object(records.storage()));
    }
    return records;
}

// The groups, their inner maps and the records are all built in the caller's storage, which may be
// shared with other maps.
GroupedRecordMap group_by(const RowTable& rows, std::string_view field, std::string_view model,
                          json::storage_ptr storage) {
    GroupedRecordMap groups(std::move(storage));
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = row_at(rows, index, model);
        group_record(groups, row, field, model, row.to_object(groups.storage()));
    }
    return groups;
}

RecordEntry::RecordEntry(const json::key_value_pair* pair) : _bits(reinterpret_cast<std::uintptr_t>(pair)) {}

// Both kinds of target are aligned to more than one byte, so the lowest bit of their addresses is
// 0 and can mark a view: a view at 0x1000 is kept as 0x1001. view() clears the bit again.
RecordEntry::RecordEntry(const RowView* view) : _bits(reinterpret_cast<std::uintptr_t>(view) | view_tag) {}

// The handle must refer to a record; an empty one has nothing to read a key from.
std::string_view RecordEntry::key() const { return is_view() ? view()->key : std::string_view(pair()->key()); }

const json::value* RecordEntry::field(std::string_view name) const {
    if (!is_view()) {
        const auto* record = pair()->value().if_object();
        return record == nullptr ? nullptr : record->if_contains(name);
    }
    const RowView& row_view = *view();
    for (std::uint32_t index = 0; index < row_view.change_count; ++index) {
        // A change settles the field even when its value is a null pointer: the view leaves that
        // field out, so the row's own value must not show through.
        if (row_view.change_keys[index] == name) return row_view.change_values[index];
    }
    return row_view.row->if_contains(name);
}

// Bit i of open says that names[i] is still to be found, hence the limit of 64 names. found must
// have room for as many entries as names. For the names a, b, c and a view that changes b, open
// starts as binary 101, and only a and c are looked for in the row.
void RecordEntry::fields(std::span<const std::string_view> names, std::span<const json::value*> found) const {
    // A name settled by a change of the view is not looked for in the row.
    std::uint64_t open = 0;
    auto look_through = [&](const auto& record) {
        for (const auto& field : record) {
            // Once every name is settled, the rest of the record need not be read.
            if (open == 0) return;
            for (std::size_t index = 0; index < names.size(); ++index) {
                if ((open & (std::uint64_t(1) << index)) != 0 && field.key() == names[index]) {
                    found[index] = &field.value();
                    open &= ~(std::uint64_t(1) << index);
                    break;
                }
            }
        }
    };
    if (is_view()) {
        const RowView& row_view = *view();
        for (std::size_t index = 0; index < names.size(); ++index) {
            found[index] = nullptr;
            std::uint32_t change = 0;
            while (change != row_view.change_count && row_view.change_keys[change] != names[index]) ++change;
            if (change == row_view.change_count) {
                open |= std::uint64_t(1) << index;
            } else {
                // This may store null, for a field that the view leaves out; its bit stays clear,
                // so the row cannot fill it in.
                found[index] = row_view.change_values[change];
            }
        }
        look_through(*row_view.row);
        return;
    }
    for (std::size_t index = 0; index < names.size(); ++index) {
        // A record that is no object is not looked through, so its results stay null.
        found[index] = nullptr;
        open |= std::uint64_t(1) << index;
    }
    if (const json::object* record = pair()->value().if_object()) look_through(*record);
}

bool same_view(RecordEntry left, RecordEntry right) {
    const RowView* a = left.view();
    const RowView* b = right.view();
    return a != nullptr && b != nullptr && same_changes(*a, *b);
}

json::value RecordEntry::to_json(const json::storage_ptr& storage) const {
    if (!is_view()) return json::value(pair()->value(), storage);
    json::object record(storage);
    // The most fields the view can have: all of the row's and every change as an addition.
    // Replaced and left out fields make it fewer.
    record.reserve(view()->row->size() + view()->change_count);
    for_each_field([&](std::string_view key, const json::value& value) { record.emplace(key, value); });
    return record;
}

void RecordEntry::append_json(std::string& out) const {
    if (!is_view()) {
        // The qualified name is needed: inside the class, append_json alone finds this member and
        // not the function for values.
        quarnsync::append_json(out, pair()->value());
        return;
    }
    out += '{';
    bool first = true;
    for_each_field([&](std::string_view key, const json::value& value) {
        // The comma goes before every field but the first, as it is not known ahead whether
        // another field follows: a view can leave out its last ones.
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        quarnsync::append_json(out, value);
    });
    out += '}';
}

// Looks the id up through the handle, so a view that changes "id" shows the changed one, which
// need not be the text of its key.
std::string record_id_of(RecordEntry record) {
    const json::value* id = record.field("id");
    if (id == nullptr) return {};
    const IdText text(*id);
    return text.is_identifier() ? std::string(text.text()) : std::string();
}

// The tests run from cheap to costly: the same handle, two JSON records, two views with the same
// changes, and last a walk over the fields of both. Only pairs with at least one view get that
// far.
bool content_equal(RecordEntry left, RecordEntry right) {
    if (left == right) return true;
    const json::value* left_json = left.json_record();
    const json::value* right_json = right.json_record();
    if (left_json != nullptr && right_json != nullptr) return json_content_equal(*left_json, *right_json);
    if (same_view(left, right)) return true;
    // A view is an object; a JSON record that is none differs from it.
    if ((left_json != nullptr && !left_json->is_object()) || (right_json != nullptr && !right_json->is_object())) {
        return false;
    }
    const Fields left_fields = fields_of(left);
    const Fields right_fields = fields_of(right);
    // With equal counts and no field listed twice, finding every left field on the right proves
    // that the right has no others. Fields a, b against b, a pass when the values agree; a, b
    // against a, b, c stop here.
    if (left_fields.size() != right_fields.size()) return false;
    for (std::size_t index = 0; index < left_fields.size(); ++index) {
        const auto& [key, value] = left_fields[index];
        const json::value* match = nullptr;
        // Records of one kind usually list their fields in the same order.
        if (right_fields[index].first == key) {
            match = right_fields[index].second;
        } else {
            // This search runs only for a field that is not at the same position in both, so
            // records in the same order are compared in one pass.
            for (const auto& other : right_fields) {
                if (other.first == key) {
                    match = other.second;
                    break;
                }
            }
        }
        if (match == nullptr || !json_content_equal(*value, *match)) return false;
    }
    return true;
}

}  // namespace quarnsync
