#pragma once

#include "quarnsync/records/row_table.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Records as the management server sends them and the maps the preparations
// build from them; a record as a prepared map or a dataset lists it, without
// owning it; and the reading of a record's fields, which names the model, the
// row and the field when one is missing or malformed.
namespace quarnsync {

// Identifier to record, in arrival order; a later record with the same
// identifier replaces the earlier one at its position.
using RecordMap = boost::json::object;

// Owner identifier to the record map of the owner's records, owners in the
// order of their first record. Records whose owner is null match no owner and
// are left out.
using GroupedRecordMap = boost::json::object;

// A prepared value as the streams pass it on: shared by its consumers and
// never changed once emitted.
using Records = std::shared_ptr<const boost::json::object>;

// The rows of one model as the server returned them, in its order. Shared,
// because every consumer of a model stream reads the same list, and every
// preparation whose records are views of the rows keeps them alive.
using Rows = std::shared_ptr<const RowTable>;

// Storage for a prepared map: one arena that is given back as a whole when
// the map and everything in it are gone, so that building a map of half a
// million records costs no allocation per record and dropping it no walk
// through its records. Copies of records made into the map land in it.
boost::json::storage_ptr new_map_storage();

// A value is set unless it is null, false, a numeric zero, an empty string,
// an empty list or an empty object.
bool is_set(const boost::json::value& value);

// The text form of an identifier value: a string as it is, an integer in
// decimal. Null is no identifier; any other kind is not an identifier either.
// Refers to the value's text, so it must not outlive the value.
class IdText {
public:
    explicit IdText(const boost::json::value& value);
    IdText(const IdText&) = delete;
    IdText& operator=(const IdText&) = delete;

    bool is_null() const { return _kind == Kind::null; }
    bool is_identifier() const { return _kind == Kind::identifier; }
    std::string_view text() const { return _text; }

private:
    enum class Kind { null, identifier, other };
    Kind _kind = Kind::other;
    std::string_view _text;
    char _digits[24] = {};
};

// The rows of a getModel result; anything but a list of records is a DataError.
const boost::json::array& as_rows(const boost::json::value& result, std::string_view model);

// A mapping result (such as getMapping's); anything but an object is a DataError.
const boost::json::object& as_mapping(const boost::json::value& result, std::string_view name);

// Row `index` of `rows`; a DataError when it is not a record.
const Row& row_at(const RowTable& rows, std::size_t index, std::string_view model);

// The row's id as failure texts show it; empty when the row has no usable id.
std::string row_id_of(const boost::json::object& row);
std::string row_id_of(const Row& row);

// The field's value; a DataError naming model, row and field when it is missing.
const boost::json::value& required_field(const boost::json::object& row, std::string_view field,
                                         std::string_view model);
const boost::json::value& required_field(const Row& row, std::string_view field, std::string_view model);

// The text of an identifier field; a DataError when it is missing, null or not an identifier.
std::string required_id(const boost::json::object& row, std::string_view field, std::string_view model);
std::string required_id(const Row& row, std::string_view field, std::string_view model);

// Keys copies of the rows by "id".
RecordMap key_by_id(const RowTable& rows, std::string_view model);

// Groups copies of the records by the identifier in `field`, each stored under its "id",
// in `storage` (an arena of the map's own unless given).
GroupedRecordMap group_by(const RowTable& rows, std::string_view field, std::string_view model,
                          boost::json::storage_ptr storage = new_map_storage());

// A fetched row under its key, seen with some fields changed: the value at
// `change_values[i]` replaces the field `change_keys[i]` where the row has it,
// and follows the row's own fields where it has not; a null value leaves the
// field out. A preparation that only adds or replaces a few fields of every
// row lists views instead of copying the rows. The row, the key's text and
// the changes belong to whoever built the view; rows changed the same way
// share one list of keys.
struct RowView {
    // The text of the row's "id": two views of one row stand under one key.
    std::string_view key;
    const Row* row = nullptr;
    const std::string_view* change_keys = nullptr;
    const boost::json::value* const* change_values = nullptr;
    std::uint32_t change_count = 0;
};

// A handle on one record with its key: an entry of a JSON object, or a row
// view. As small as a pointer; two handles are the same record when they are
// equal.
class RecordEntry {
public:
    RecordEntry() = default;
    RecordEntry(const boost::json::key_value_pair* pair);  // NOLINT: every object entry is a record entry
    RecordEntry(const RowView* view);                      // NOLINT: so is every row view

    std::string_view key() const;

    // The record's field, or null when it has none (or the record is no object).
    const boost::json::value* field(std::string_view name) const;

    // Several fields (at most 64) in one look through the record: found[i] is
    // the field names[i], or null.
    void fields(std::span<const std::string_view> names, std::span<const boost::json::value*> found) const;

    // The record as a JSON value of its own in `storage`.
    boost::json::value to_json(const boost::json::storage_ptr& storage = {}) const;

    // Appends the text of the record's JSON form, as boost::json::serialize writes it.
    void append_json(std::string& out) const;

    // Calls visit(key, value) for each field in the order the record's JSON form lists them.
    template <class Visit>
    void for_each_field(Visit&& visit) const;

    // The JSON record of an object entry; null for a row view.
    const boost::json::value* json_record() const { return is_view() ? nullptr : &pair()->value(); }
    const RowView* view() const { return is_view() ? reinterpret_cast<const RowView*>(_bits & ~view_tag) : nullptr; }

    explicit operator bool() const { return _bits != 0; }
    friend bool operator==(RecordEntry left, RecordEntry right) { return left._bits == right._bits; }

private:
    friend struct std::hash<RecordEntry>;

    static constexpr std::uintptr_t view_tag = 1;

    bool is_view() const { return (_bits & view_tag) != 0; }
    const boost::json::key_value_pair* pair() const {
        return reinterpret_cast<const boost::json::key_value_pair*>(_bits);
    }

    std::uintptr_t _bits = 0;
};

// The text of the record's "id" as failure texts show it; empty without a usable id.
std::string record_id_of(RecordEntry record);

// Whether two records hold the same content as JSON: the same fields with
// equal values in any order, numbers equal by value. Keys are not compared.
bool content_equal(RecordEntry left, RecordEntry right);

// Whether both are views of one row (or of rows of two generations that
// share its storage) that change it the same way: then they stand under the
// same key with the same content, which the row need not be read for.
bool same_view(RecordEntry left, RecordEntry right);

template <class Visit>
void RecordEntry::for_each_field(Visit&& visit) const {
    if (!is_view()) {
        if (const auto* record = pair()->value().if_object()) {
            for (const auto& field : *record) visit(std::string_view(field.key()), field.value());
        }
        return;
    }
    const RowView& row_view = *view();
    const std::uint32_t count = row_view.change_count;
    // The changes met among the row's fields, as bits (the first 64).
    std::uint64_t met = 0;
    for (const auto& field : *row_view.row) {
        std::uint32_t change = 0;
        while (change != count && row_view.change_keys[change] != field.key()) ++change;
        if (change == count) {
            visit(std::string_view(field.key()), field.value());
            continue;
        }
        if (change < 64) met |= std::uint64_t(1) << change;
        if (row_view.change_values[change] != nullptr) {
            visit(row_view.change_keys[change], *row_view.change_values[change]);
        }
    }
    for (std::uint32_t change = 0; change != count; ++change) {
        const boost::json::value* value = row_view.change_values[change];
        if (value == nullptr) continue;
        const bool in_row = change < 64 ? (met & (std::uint64_t(1) << change)) != 0
                                        : row_view.row->contains(row_view.change_keys[change]);
        if (!in_row) visit(row_view.change_keys[change], *value);
    }
}

}  // namespace quarnsync

// Records known by their handles, as the memos of comparisons and digests keep them.
template <>
struct std::hash<quarnsync::RecordEntry> {
    std::size_t operator()(quarnsync::RecordEntry entry) const noexcept {
        return std::hash<std::uintptr_t>()(entry._bits);
    }
};
