/*
 * Keeps records in the order their keys first came, with an index from key text to position. The
 * entries and the keys are parallel lists, and the index refers to both by position, so put
 * changes them together and positions stay stable.
 */
#include "quarnsync/records/record_list.hpp"

#include <functional>

namespace quarnsync {

namespace json = boost::json;

std::size_t RecordList::put(RecordEntry entry) {
    const auto next = static_cast<std::uint32_t>(_entries.size());
    const std::string_view key = entry.key();
    const std::uint32_t position = _index.find_or_add(key, next, [this](std::uint32_t at) { return key_at(at); });
    if (position == next) {
        _entries.push_back(entry);
        _keys.push_back(key);
    } else {
        // A known key keeps its place. The key view is replaced too, since the old one belongs to
        // the record that leaves the list.
        _entries[position] = entry;
        _keys[position] = key;
    }
    return position;
}

std::size_t RecordList::find(std::string_view key) const {
    const std::uint32_t position = _index.find(key, [this](std::uint32_t at) { return key_at(at); });
    return position == TextIndex::absent ? npos : position;
}

RecordList RecordList::rebased(const RowView* from, const RowView* to, std::size_t count) const {
    RecordList copy = *this;
    // Plain < is unspecified for pointers into different arrays; std::less orders them all.
    constexpr std::less<const RowView*> before{};
    for (std::size_t position = 0; position < copy._entries.size(); ++position) {
        const RowView* view = copy._entries[position].view();
        if (view == nullptr || before(view, from) || !before(view, from + count)) continue;
        // The view at from + 3 becomes to + 3. The index is copied as it is, so both views must
        // have the same key text.
        copy._entries[position] = RecordEntry(to + (view - from));
        copy._keys[position] = copy._entries[position].key();
    }
    return copy;
}

json::object RecordList::to_json() const {
    json::object records;
    records.reserve(_entries.size());
    for (const RecordEntry entry : _entries) records.emplace(entry.key(), entry.to_json(records.storage()));
    return records;
}

}  // namespace quarnsync
