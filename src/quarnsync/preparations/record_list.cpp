#include "quarnsync/preparations/record_list.hpp"

namespace quarnsync {

namespace json = boost::json;

std::size_t RecordList::put(RecordEntry entry) {
    const auto next = static_cast<std::uint32_t>(_size);
    const std::string_view key = entry.key();
    // A list that shares its index with copies of it files keys in one of its own.
    if (_index.use_count() > 1) _index = std::make_shared<TextIndex>(*_index);
    const std::uint32_t position = _index->find_or_add(key, next, [this](std::uint32_t at) { return key_at(at); });
    if (position == next) {
        if ((_size & (block_size - 1)) == 0) _blocks.push_back(std::make_shared<Block>());
        ++_size;
    }
    own_slot(position) = Slot{entry, key};
    return position;
}

RecordList::Slot& RecordList::own_slot(std::size_t position) {
    std::shared_ptr<Block>& block = _blocks[position >> block_bits];
    // A block shared with copies is copied before it changes.
    if (block.use_count() > 1) block = std::make_shared<Block>(*block);
    return (*block)[position & (block_size - 1)];
}

std::size_t RecordList::find(std::string_view key) const {
    const std::uint32_t position = _index->find(key, [this](std::uint32_t at) { return key_at(at); });
    return position == TextIndex::absent ? npos : position;
}

json::object RecordList::to_json() const {
    json::object records;
    records.reserve(_size);
    for (std::size_t position = 0; position < _size; ++position) {
        const RecordEntry entry = at(position);
        records.emplace(entry.key(), entry.to_json(records.storage()));
    }
    return records;
}

}  // namespace quarnsync
