#pragma once

#include "quarnsync/records/records.hpp"
#include "quarnsync/records/text_index.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quarnsync {

// Records keyed by their identifiers in the order of their first putting,
// found by key: a record map whose entries may be row views. It owns none
// of its records.
//
// A copy shares its entries with the list it copies, in blocks of 1,024;
// whichever of the two changes a shared block copies it first. A generation
// of a hundred thousand users with one renamed thus costs one block, not a
// copy of the list.
class RecordList {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    RecordList() = default;
    explicit RecordList(std::size_t expected) : _index(std::make_shared<TextIndex>(expected)) {
        _blocks.reserve((expected + block_size - 1) / block_size);
    }

    // Puts `entry` under its key: in the place of an entry with the same key,
    // else at the end. Returns its position.
    std::size_t put(RecordEntry entry);

    std::size_t size() const { return _size; }
    RecordEntry at(std::size_t position) const { return slot(position).entry; }
    // The key of the record at `position`, read without the record.
    std::string_view key(std::size_t position) const { return slot(position).key; }
    // The position of the record under `key`, or npos.
    std::size_t find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != npos; }
    // The record map these records stand for.
    boost::json::object to_json() const;

    // Puts `entry` in the place of the record at `position`, whose key it
    // has (written alike), so that every look-up finds it there.
    void replace(std::size_t position, RecordEntry entry) { own_slot(position) = Slot{entry, entry.key()}; }

private:
    static constexpr std::size_t block_bits = 10;
    static constexpr std::size_t block_size = std::size_t{1} << block_bits;
    // An entry with its key beside it, so that a look-up reads no record.
    struct Slot {
        RecordEntry entry;
        std::string_view key;
    };
    using Block = std::array<Slot, block_size>;

    const Slot& slot(std::size_t position) const {
        return (*_blocks[position >> block_bits])[position & (block_size - 1)];
    }
    // The slot, in a block of this list's own.
    Slot& own_slot(std::size_t position);
    std::string_view key_at(std::uint32_t position) const { return key(position); }

    std::vector<std::shared_ptr<Block>> _blocks;
    std::size_t _size = 0;
    // Shared by the copies of this list, whose keys read alike at every position.
    std::shared_ptr<TextIndex> _index = std::make_shared<TextIndex>();
};

}  // namespace quarnsync
