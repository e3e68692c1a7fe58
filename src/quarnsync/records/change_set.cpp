/*
 * Keeps the differences found between two generations of rows and answers questions about them. A
 * changed row holds just an offset and a count into one shared list of column names, so the
 * entries can be sorted without moving any name.
 */
#include "quarnsync/records/change_set.hpp"

#include <algorithm>

namespace quarnsync {

const ChangeSet& ChangeSet::none() {
    static const ChangeSet nothing;
    return nothing;
}

bool ChangeSet::touches(const Changed& row, std::span<const std::string_view> names) const {
    for (const std::string_view column : columns(row)) {
        if (std::find(names.begin(), names.end(), column) != names.end()) return true;
    }
    return false;
}

std::vector<bool> ChangeSet::changed_rows(std::size_t count) const {
    std::vector<bool> changed(count, false);
    for (const Changed& row : _changed) {
        // Positions at or past count are left out, so a small count does not write outside the
        // vector.
        if (row.position < count) changed[row.position] = true;
    }
    return changed;
}

void ChangeSet::add_changed(std::size_t position, std::size_t last_position,
                            std::span<const std::string_view> columns) {
    // The offset is read before the names are appended: with 5 names stored and 2 passed,
    // first_column is 5 and column_count 2.
    _changed.push_back(Changed{static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(last_position),
                               static_cast<std::uint32_t>(_columns.size()),
                               static_cast<std::uint32_t>(columns.size())});
    _columns.insert(_columns.end(), columns.begin(), columns.end());
}

void ChangeSet::sort_changed() {
    std::sort(_changed.begin(), _changed.end(),
              [](const Changed& left, const Changed& right) { return left.position < right.position; });
}

std::size_t ChangeSet::memory_bytes() const {
    return (_added.capacity() + _removed.capacity()) * sizeof(std::uint32_t) + _changed.capacity() * sizeof(Changed) +
           _columns.capacity() * sizeof(std::string_view);
}

}  // namespace quarnsync
