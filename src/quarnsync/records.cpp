/*
 * Helpers that check JSON results and turn lists of records into maps, keyed by id or grouped by
 * an owner field and then by id. IdText brings ids to one text form, so the number 7 and the text
 * "7" lead to the same key. Input of the wrong shape ends in a DataError that carries the model
 * and, where known, the row and field. New maps allocate from a storage of their own, which the
 * moving group_by carries over from its input.
 */
#include "quarnsync/records.hpp"

#include "quarnsync/data_error.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <charconv>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The field must be present in `row`, because its value is read again for the message. The callers
// here have fetched it with required_field first.
[[noreturn]] void fail_not_identifier(const json::object& row, std::string_view field, std::string_view model) {
    throw DataError(model, row_id_of(row), field,
                    fmt::format("field '{}' is not an identifier: {}", field, json::serialize(row.at(field))));
}

// Inserts `record` under `id` into the owner's map, creating the map on the owner's first record.
template <typename Record>
void add_to_group(GroupedRecordMap& groups, std::string_view owner, std::string_view id, Record&& record) {
    // The index operator creates a null value for a new owner, which the check below turns into an
    // empty map in the same storage.
    json::value& inner = groups[owner];
    if (!inner.is_object()) {
        inner = json::object(groups.storage());
    }
    // A second record with the same id under one owner replaces the first.
    inner.get_object().insert_or_assign(id, std::forward<Record>(record));
}

template <typename Record>
void group_record(GroupedRecordMap& groups, const json::object& row, std::string_view field,
                  std::string_view model, Record&& record) {
    const IdText owner(required_field(row, field, model));
    // A null owner means the record belongs to no group. It is dropped before its "id" is looked
    // at, whereas a missing owner field is an error.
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

// A monotonic resource does not reuse memory while it lives: replaced or erased values keep their
// space until the last holder of the storage lets go. That suits maps that are built once and then
// read.
json::storage_ptr new_map_storage() { return json::make_shared_resource<json::monotonic_resource>(); }

// Tells whether a value counts as filled in: null, false, zero and empty texts, lists or objects
// do not. The text "0" does, since only its length matters.
bool is_set(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value.get_bool();
    case json::kind::int64: return value.get_int64() != 0;
    case json::kind::uint64: return value.get_uint64() != 0;
    case json::kind::double_: return value.get_double() != 0.0;
    case json::kind::string: return !value.get_string().empty();
    case json::kind::array: return !value.get_array().empty();
    case json::kind::object: return !value.get_object().empty();
    }
    return false;
}

// A text id is only viewed, so `value` must outlive this object, while the digits of a number are
// kept in its own buffer. Booleans, lists, objects and floating-point numbers are no identifiers,
// so 42 becomes "42" but 42.0 is rejected.
IdText::IdText(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: _kind = Kind::null; break;
    case json::kind::string:
        _kind = Kind::identifier;
        _text = value.get_string();
        break;
    case json::kind::int64: {
        const auto end = std::to_chars(_digits, _digits + sizeof _digits, value.get_int64()).ptr;
        _kind = Kind::identifier;
        // to_chars writes no terminating zero, so the length comes from the end pointer.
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
        throw DataError(model, "", "", fmt::format("result is not a list of records: {}", json::serialize(result)));
    }
    for (std::size_t index = 0; index < rows->size(); ++index) {
        // Called only for its check, so that the caller gets a list in which every element is an
        // object.
        row_at(*rows, index, model);
    }
    return *rows;
}

const json::object& as_mapping(const json::value& result, std::string_view name) {
    const auto* mapping = result.if_object();
    if (mapping == nullptr) {
        throw DataError(name, "", "", fmt::format("result is not an object: {}", json::serialize(result)));
    }
    return *mapping;
}

// `index` must be within the list, as the access is unchecked. The message counts from 1, so index
// 0 is reported as row 1.
const json::object& row_at(const json::array& rows, std::size_t index, std::string_view model) {
    const auto* row = rows[index].if_object();
    if (row == nullptr) {
        throw DataError(model, "", "",
                        fmt::format("row {} is not a record: {}", index + 1, json::serialize(rows[index])));
    }
    return *row;
}

// Used while building error messages, so a missing or unusable id gives an empty text instead of
// another error.
std::string row_id_of(const json::object& row) {
    const auto* id = row.if_contains("id");
    if (id == nullptr) {
        return {};
    }
    const IdText text(*id);
    return text.is_identifier() ? std::string(text.text()) : std::string();
}

const json::value& required_field(const json::object& row, std::string_view field, std::string_view model) {
    const auto* value = row.if_contains(field);
    if (value == nullptr) {
        throw DataError::missing_field(model, row_id_of(row), field);
    }
    return *value;
}

std::string required_id(const json::object& row, std::string_view field, std::string_view model) {
    const IdText id(required_field(row, field, model));
    if (!id.is_identifier()) {
        fail_not_identifier(row, field, model);
    }
    return std::string(id.text());
}

RecordMap key_by_id(const json::array& rows, std::string_view model) {
    RecordMap records(new_map_storage());
    records.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const json::object& row = row_at(rows, index, model);
        const IdText id(required_field(row, "id", model));
        if (!id.is_identifier()) {
            fail_not_identifier(row, "id", model);
        }
        // Each row is copied into the map. When an id occurs twice, the later row replaces the
        // earlier one.
        records.insert_or_assign(id.text(), row);
    }
    return records;
}

GroupedRecordMap group_by(const json::array& rows, std::string_view field, std::string_view model) {
    GroupedRecordMap groups(new_map_storage());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const json::object& row = row_at(rows, index, model);
        group_record(groups, row, field, model, row);
    }
    return groups;
}

GroupedRecordMap group_by(const RecordMap& records, std::string_view field, std::string_view model) {
    GroupedRecordMap groups(new_map_storage());
    for (const auto& entry : records) {
        const json::object& record = entry.value().as_object();
        group_record(groups, record, field, model, record);
    }
    return groups;
}

GroupedRecordMap group_by(RecordMap&& records, std::string_view field, std::string_view model) {
    // In the records' own storage, so that the records move instead of being copied.
    GroupedRecordMap groups(records.storage());
    for (auto& entry : records) {
        json::object& record = entry.value().as_object();
        // The owner and id are read before the record is moved; the move leaves
        // `record` empty, so nothing reads it afterwards.
        const IdText owner(required_field(record, field, model));
        if (owner.is_null()) {
            continue;
        }
        if (!owner.is_identifier()) {
            fail_not_identifier(record, field, model);
        }
        // Copied, because the text may be a view of a string inside `record`, which is about to be
        // moved away.
        const std::string owner_text(owner.text());
        const std::string id = required_id(record, "id", model);
        add_to_group(groups, owner_text, id, std::move(record));
    }
    // Removes the emptied records and those skipped for a null owner, so the caller's map ends
    // empty. If a record throws before this point, the ones before it have already been moved out.
    records.clear();
    return groups;
}

}  // namespace quarnsync
