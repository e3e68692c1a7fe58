#pragma once

#include "quarnsync/records/records.hpp"
#include "quarnsync/records/text_index.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quarnsync {

// Records keyed by their identifiers in the order of their first putting,
// found by key: a record map whose entries may be row views. It owns none
// of its records.
class RecordList {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    RecordList() = default;
    explicit RecordList(std::size_t expected) : _index(std::make_shared<TextIndex>(expected)) {
        _entries.reserve(expected);
        _keys.reserve(expected);
    }

    // Puts `entry` under its key: in the place of an entry with the same key,
    // else at the end. Returns its position.
    std::size_t put(RecordEntry entry);

    std::size_t size() const { return _entries.size(); }
    RecordEntry at(std::size_t position) const { return _entries[position]; }
    // Every entry, by position.
    const RecordEntry* entries() const { return _entries.data(); }
    // The key of the record at `position`, read without the record.
    std::string_view key(std::size_t position) const { return _keys[position]; }
    // The position of the record under `key`, or npos.
    std::size_t find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != npos; }

    // The record map these records stand for.
    boost::json::object to_json() const;

    // Puts `entry` in the place of the record at `position`, whose key it
    // has (written alike), so that every look-up finds it there.
    void replace(std::size_t position, RecordEntry entry) {
        _entries[position] = entry;
        _keys[position] = entry.key();
    }

private:
    std::string_view key_at(std::uint32_t position) const { return _keys[position]; }

    std::vector<RecordEntry> _entries;
    // The entries' keys beside them, so that a look-up reads no record.
    std::vector<std::string_view> _keys;
    // Shared by the copies of this list, whose keys read alike at every position.
    std::shared_ptr<TextIndex> _index = std::make_shared<TextIndex>();
};

}  // namespace quarnsync
