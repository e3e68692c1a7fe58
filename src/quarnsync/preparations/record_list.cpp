#include "quarnsync/preparations/record_list.hpp"

namespace quarnsync {

namespace json = boost::json;

std::size_t RecordList::put(RecordEntry entry) {
    const auto next = static_cast<std::uint32_t>(_entries.size());
    const std::string_view key = entry.key();
    // A list that shares its index with copies of it files keys in one of its own.
    if (_index.use_count() > 1) _index = std::make_shared<TextIndex>(*_index);
    const std::uint32_t position = _index->find_or_add(key, next, [this](std::uint32_t at) { return key_at(at); });
    if (position == next) {
        _entries.push_back(entry);
        _keys.push_back(key);
    } else {
        _entries[position] = entry;
        _keys[position] = key;
    }
    return position;
}

std::size_t RecordList::find(std::string_view key) const {
    const std::uint32_t position = _index->find(key, [this](std::uint32_t at) { return key_at(at); });
    return position == TextIndex::absent ? npos : position;
}

json::object RecordList::to_json() const {
    json::object records;
    records.reserve(_entries.size());
    for (const RecordEntry entry : _entries) records.emplace(entry.key(), entry.to_json(records.storage()));
    return records;
}

}  // namespace quarnsync
