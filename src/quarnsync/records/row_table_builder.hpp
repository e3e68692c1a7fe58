#pragma once

#include "quarnsync/records/row_table.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarnsync {

// Fills a RowTable row by row, holding each field name once and each
// sequence of names once.
class RowTableBuilder {
public:
    explicit RowTableBuilder(RowTable& table) : _table(table) {}

    // The name as the table keeps it.
    std::string_view name(std::string_view text);
    // The same for the name of a record's field at `position`: rows written
    // like the last one find it without a lookup.
    std::string_view name_at(std::size_t position, std::string_view text) {
        if (_last_shape != nullptr && position < _last_shape->size() && (*_last_shape)[position] == text) {
            return (*_last_shape)[position];
        }
        return name(text);
    }
    // Adds a record whose fields have these names (each as name() gave it)
    // and values, taken over.
    void add_record(std::span<const std::string_view> names, std::span<boost::json::value> values);
    // Adds a row that is no record.
    void add_other(boost::json::value&& value);

    // Room for about `rows` rows, as many as the last read of the same model
    // gave: the list of rows then grows once instead of doubling.
    void expect(std::size_t rows);
    // The last row is added: the list of rows gives back room it grew into
    // and does not use.
    void finish();

    // What differs from the rows read before, found while reading these.
    void set_changes(ChangeSet changes) { _table._changes = std::move(changes); }

    // The storage of the table's values.
    const boost::json::storage_ptr& storage() const { return _table._storage; }

private:
    const std::vector<std::string_view>* shape(std::span<const std::string_view> names);
    boost::json::value* place_for(std::size_t count);

    RowTable& _table;
    std::unordered_map<std::string_view, std::string_view> _names;
    // Shapes by their names, each written as its length and its text.
    std::unordered_map<std::string, const std::vector<std::string_view>*> _shapes;
    const std::vector<std::string_view>* _last_shape = nullptr;
    // Shapes that give a name more than once.
    std::unordered_set<const std::vector<std::string_view>*> _with_repeats;
    std::string _signature;
};

}  // namespace quarnsync
