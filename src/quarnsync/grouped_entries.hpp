#pragma once

#include "quarnsync/record_entry.hpp"
#include "quarnsync/records.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnsync {

// Records grouped by the identifier of their owner, owners in the order of
// their first record: a grouped record map as the assembly reads it, whose
// entries may be row views. It keeps alive what its entries point into.
class GroupedEntries {
public:
    GroupedEntries() = default;
    // The groups of a grouped record map, which the entries then point into.
    explicit GroupedEntries(GroupedRecordMap grouped);

    GroupedEntries(const GroupedEntries&) = delete;
    GroupedEntries& operator=(const GroupedEntries&) = delete;
    GroupedEntries(GroupedEntries&&) = default;
    GroupedEntries& operator=(GroupedEntries&&) = default;

    // Adds `entry` at the end of the owner's group; keys in a group are the caller's to keep unique.
    void add(std::string_view owner, RecordEntry entry);
    // Keeps `value` alive as long as the groups.
    void keep_alive(std::shared_ptr<const void> value);

    // The owner's entries in order; empty for an owner without records.
    std::span<const RecordEntry> group(std::string_view owner) const;
    std::size_t size() const { return _groups.size(); }

    // The grouped record map these groups stand for.
    boost::json::object to_json() const;

private:
    struct Group {
        std::string owner;
        std::vector<RecordEntry> entries;
    };

    // A deque keeps the owners' texts in place for the index.
    std::deque<Group> _groups;
    std::unordered_map<std::string_view, std::size_t> _index;
    std::vector<std::shared_ptr<const void>> _kept;
};

// Grouped entries as the streams pass them on: shared and never changed once emitted.
using GroupedRecords = std::shared_ptr<const GroupedEntries>;

}  // namespace quarnsync
