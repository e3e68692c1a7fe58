#pragma once

#include "quarnsync/records/change_set.hpp"
#include "quarnsync/records/row.hpp"

#include <boost/json/array.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {

// The rows of one getModel answer, kept compactly and never changed: each
// sequence of field names is held once per table and shared by every row
// written with it, and the values lie row after row in chunks of one arena.
// A Boost.JSON document of the same rows copies every name into every row
// and adds a name and a link to each value.
class RowTable {
public:
    RowTable();
    // The rows of a parsed answer, copied; a row that is no object is kept as
    // it is, to be named by whoever expects records.
    explicit RowTable(const boost::json::array& rows);

    // Rows point into the table's storage, so the table stays where it is built.
    RowTable(const RowTable&) = delete;
    RowTable& operator=(const RowTable&) = delete;

    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    const Row& operator[](std::size_t index) const { return _rows[index]; }
    std::vector<Row>::const_iterator begin() const { return _rows.begin(); }
    std::vector<Row>::const_iterator end() const { return _rows.end(); }

    // The place of `row` in this table; size() when it is no row of it.
    std::size_t position(const Row* row) const;

    // The generation the table is: a number no other table of the process has.
    std::uint64_t generation() const { return _generation; }
    // What differs from the rows read before of the same model, as the
    // reader found while reading them; against no generation when read
    // without those.
    const ChangeSet& changes() const { return _changes; }
    // What differs from `last`: nothing when these are `last` themselves;
    // null when they were not read against `last`.
    const ChangeSet* changes_since(const RowTable& last) const;

    // The rows as a JSON array of their own.
    boost::json::array to_json(const boost::json::storage_ptr& storage = {}) const;

    // The bytes the table takes, for measurements.
    std::size_t memory_bytes() const;

private:
    friend class RowTableBuilder;

    std::uint64_t _generation;
    ChangeSet _changes;
    boost::json::storage_ptr _storage;
    // The values, row after row; a row's values lie in one chunk.
    std::vector<boost::json::array> _chunks;
    std::vector<Row> _rows;
    // Each distinct sequence of field names, and the names themselves.
    std::deque<std::vector<std::string_view>> _shapes;
    std::deque<std::string> _names;
    std::size_t _name_bytes = 0;
};

}  // namespace quarnsync
