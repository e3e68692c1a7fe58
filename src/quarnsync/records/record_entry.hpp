#pragma once

#include "quarnsync/records/row.hpp"

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// A record as a prepared map or a dataset lists it, without owning it.
namespace quarnsync {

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

// The place of `view` among `views`; views.size() when it is none of them (or null).
std::size_t position_among(const RowView* view, std::span<const RowView> views);

// The text of the record's "id" as failure texts show it; empty without a usable id.
std::string record_id_of(RecordEntry record);

// Whether two records hold the same content as JSON: the same fields with
// equal values in any order, numbers equal by value. Keys are not compared.
bool content_equal(RecordEntry left, RecordEntry right);

// Whether both are views of one row that change it the same way: then they
// stand under the same key with the same content, which the row need not be
// read for.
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
