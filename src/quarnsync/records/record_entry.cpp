/*
 * Reads a record through a one-word handle that stands either for a JSON object entry or for a row
 * with changes laid over it. The lowest bit of the word tells which, and the methods branch on it
 * before touching the pointer. Field look-ups let a view's changes win over its row, and the JSON
 * forms are produced through for_each_field so that they list the same fields in the same order.
 * The handle owns nothing, so the entry or view must outlive it.
 */
#include "quarnsync/records/record_entry.hpp"

#include "quarnsync/records/json_content.hpp"
#include "quarnsync/records/json_text.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/container/small_vector.hpp>

#include <functional>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

using Fields = boost::container::small_vector<std::pair<std::string_view, const json::value*>, 16>;

// The list holds pointers into the record and the changes, so it is good only while those live; up
// to 16 fields need no allocation.
Fields fields_of(const RecordEntry& entry) {
    Fields fields;
    entry.for_each_field([&](std::string_view key, const json::value& value) { fields.emplace_back(key, &value); });
    return fields;
}

bool same_changes(const RowView& left, const RowView& right) {
    // Rows are compared by address and changes by position. The same changes listed in another
    // order give false, which in content_equal only leads to the full comparison.
    if (left.row != right.row || left.change_count != right.change_count) return false;
    // Views built by one preparation share their list of keys.
    const bool same_keys = left.change_keys == right.change_keys;
    for (std::uint32_t index = 0; index < left.change_count; ++index) {
        if (!same_keys && left.change_keys[index] != right.change_keys[index]) return false;
        const json::value* a = left.change_values[index];
        const json::value* b = right.change_values[index];
        if (a == b) continue;
        // A null value leaves its field out, so null against a value is a difference; two nulls
        // have already passed as equal pointers.
        if (a == nullptr || b == nullptr || !json_content_equal(*a, *b)) return false;
    }
    return true;
}

}  // namespace

RecordEntry::RecordEntry(const json::key_value_pair* pair) : _bits(reinterpret_cast<std::uintptr_t>(pair)) {}

// A RowView holds pointers, so its alignment leaves the lowest bit of its address zero and free
// for the tag; view() masks it off again.
RecordEntry::RecordEntry(const RowView* view) : _bits(reinterpret_cast<std::uintptr_t>(view) | view_tag) {}

std::string_view RecordEntry::key() const { return is_view() ? view()->key : std::string_view(pair()->key()); }

const json::value* RecordEntry::field(std::string_view name) const {
    if (!is_view()) {
        const auto* record = pair()->value().if_object();
        return record == nullptr ? nullptr : record->if_contains(name);
    }
    const RowView& row_view = *view();
    for (std::uint32_t index = 0; index < row_view.change_count; ++index) {
        // A null change is returned as it is, without falling back to the row: the view hides that
        // field even if the row has it.
        if (row_view.change_keys[index] == name) return row_view.change_values[index];
    }
    return row_view.row->if_contains(name);
}

void RecordEntry::fields(std::span<const std::string_view> names, std::span<const json::value*> found) const {
    // A name settled by a change of the view is not looked for in the row.
    std::uint64_t open = 0;
    // Each set bit of `open` is a name still wanted. For names "id" and "label" with a change for
    // "label", only bit 0 is set, and the walk through the row ends once "id" is found.
    auto look_through = [&](const auto& record) {
        for (const auto& field : record) {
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
                found[index] = row_view.change_values[change];
            }
        }
        look_through(*row_view.row);
        return;
    }
    for (std::size_t index = 0; index < names.size(); ++index) {
        found[index] = nullptr;
        open |= std::uint64_t(1) << index;
    }
    // A record that is no object leaves every place null, as set above.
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
    // An upper bound, since a change may replace or drop a field of the row instead of adding one.
    record.reserve(view()->row->size() + view()->change_count);
    for_each_field([&](std::string_view key, const json::value& value) { record.emplace(key, value); });
    return record;
}

void RecordEntry::append_json(std::string& out) const {
    if (!is_view()) {
        // Qualified because the member function of the same name hides the free one.
        quarnsync::append_json(out, pair()->value());
        return;
    }
    out += '{';
    bool first = true;
    for_each_field([&](std::string_view key, const json::value& value) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        quarnsync::append_json(out, value);
    });
    out += '}';
}

std::size_t position_among(const RowView* view, std::span<const RowView> views) {
    // std::less orders pointers into unrelated lists as well.
    constexpr std::less<const RowView*> before{};
    // The end is exclusive: with three views, the address just past the last one is none of them
    // and gives 3, the same answer as null.
    if (view == nullptr || before(view, views.data()) || !before(view, views.data() + views.size())) {
        return views.size();
    }
    return static_cast<std::size_t>(view - views.data());
}

std::string record_id_of(RecordEntry record) {
    const json::value* id = record.field("id");
    if (id == nullptr) return {};
    const IdText text(*id);
    return text.is_identifier() ? std::string(text.text()) : std::string();
}

bool content_equal(RecordEntry left, RecordEntry right) {
    if (left == right) return true;
    const json::value* left_json = left.json_record();
    const json::value* right_json = right.json_record();
    // Two JSON entries can be compared directly, with look-ups by key; what follows handles pairs
    // with at least one view.
    if (left_json != nullptr && right_json != nullptr) return json_content_equal(*left_json, *right_json);
    // Tried before any field is gathered, as it can settle two views of one row from their changes
    // alone.
    if (same_view(left, right)) return true;
    // A view is an object; a JSON record that is none differs from it.
    if ((left_json != nullptr && !left_json->is_object()) || (right_json != nullptr && !right_json->is_object())) {
        return false;
    }
    const Fields left_fields = fields_of(left);
    const Fields right_fields = fields_of(right);
    // With equal counts and unique keys, finding each left field on the right is enough.
    if (left_fields.size() != right_fields.size()) return false;
    for (std::size_t index = 0; index < left_fields.size(); ++index) {
        const auto& [key, value] = left_fields[index];
        const json::value* match = nullptr;
        // Records of one kind usually list their fields in the same order.
        if (right_fields[index].first == key) {
            match = right_fields[index].second;
        } else {
            // A view has no JSON object to ask for a key, so a field out of step is searched for
            // in the list: for id, label against label, id both fields take this path.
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
