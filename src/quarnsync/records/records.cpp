#include "quarnsync/records/records.hpp"

#include "quarnsync/records/data_error.hpp"
#include "quarnsync/records/json_text.hpp"
#include "quarnsync/records/number_text.hpp"

#include <boost/json/memory_resource.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <new>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The arena of a prepared map: equal chunks taken from the heap and given
// back all at once. Equal chunks of moderate size are what the heap reuses
// best: the next map is built in the memory the last one gave back, without
// fresh pages from the system for every run.
class ChunkArena final : public json::memory_resource {
public:
    ChunkArena() = default;
    ChunkArena(const ChunkArena&) = delete;
    ChunkArena& operator=(const ChunkArena&) = delete;
    ~ChunkArena() override {
        for (void* chunk : _chunks) std::free(chunk);
    }

private:
    static constexpr std::size_t chunk_size = std::size_t(1) << 22;

    void* do_allocate(std::size_t size, std::size_t alignment) override {
        const std::size_t padding = (alignment - reinterpret_cast<std::uintptr_t>(_next) % alignment) % alignment;
        if (padding + size <= _left) {
            void* block = _next + padding;
            _next += padding + size;
            _left -= padding + size;
            return block;
        }
        // Large blocks (the tables of big maps) get memory of their own.
        if (size > chunk_size / 4) return take(size);
        _next = static_cast<char*>(take(chunk_size));
        _left = chunk_size;
        return do_allocate(size, alignment);
    }

    void do_deallocate(void*, std::size_t, std::size_t) override {}

    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    void* take(std::size_t size) {
        _chunks.reserve(_chunks.size() + 1);
        void* chunk = std::malloc(size);
        if (chunk == nullptr) throw std::bad_alloc();
        _chunks.push_back(chunk);
        return chunk;
    }

    std::vector<void*> _chunks;
    char* _next = nullptr;
    std::size_t _left = 0;
};

}  // namespace
}  // namespace quarnsync

template <>
struct boost::json::is_deallocate_trivial<quarnsync::ChunkArena> : std::true_type {};

namespace quarnsync {

namespace {

template <class Record>
[[noreturn]] void fail_not_identifier(const Record& row, std::string_view field, std::string_view model) {
    throw DataError(model, row_id_of(row), field,
                    fmt::format("field '{}' is not an identifier: {}", field, json_text(*row.if_contains(field))));
}

template <class Record>
std::string id_of(const Record& row) {
    const auto* id = row.if_contains("id");
    if (id == nullptr) {
        return {};
    }
    const IdText text(*id);
    return text.is_identifier() ? std::string(text.text()) : std::string();
}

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
    json::value& inner = groups[owner];
    if (!inner.is_object()) {
        inner = json::object(groups.storage());
    }
    inner.get_object().insert_or_assign(id, std::forward<Record>(record));
}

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

}  // namespace

json::storage_ptr new_map_storage() { return json::make_shared_resource<ChunkArena>(); }

bool is_set(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value.get_bool();
    case json::kind::int64: return value.get_int64() != 0;
    case json::kind::uint64: return value.get_uint64() != 0;
    case json::kind::double_: return value.get_double() != 0.0;
    case json::kind::string:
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

IdText::IdText(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: _kind = Kind::null; break;
    case json::kind::string:
        // A number kept as written is no identifier, as no other non-integer is.
        _kind = written_number_text(value) ? Kind::other : Kind::identifier;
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
    default: _kind = Kind::other; break;
    }
}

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

const Row& row_at(const RowTable& rows, std::size_t index, std::string_view model) {
    const Row& row = rows[index];
    if (!row.is_record()) {
        throw DataError(model, "", "",
                        fmt::format("row {} is not a record: {}", index + 1, json_text(row.to_json())));
    }
    return row;
}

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

RecordMap key_by_id(const RowTable& rows, std::string_view model) {
    RecordMap records(new_map_storage());
    records.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = row_at(rows, index, model);
        const IdText id(required_field(row, "id", model));
        if (!id.is_identifier()) {
            fail_not_identifier(row, "id", model);
        }
        records.insert_or_assign(id.text(), row.to_object(records.storage()));
    }
    return records;
}

GroupedRecordMap group_by(const RowTable& rows, std::string_view field, std::string_view model) {
    GroupedRecordMap groups(new_map_storage());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = row_at(rows, index, model);
        group_record(groups, row, field, model, row.to_object(groups.storage()));
    }
    return groups;
}

}  // namespace quarnsync
