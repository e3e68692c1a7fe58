#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace quarnsync {

// One row of a model as the server sent it, kept in its model's RowTable:
// the names of its fields are shared with every row written with the same
// names, and its values lie side by side in the table. Read like a JSON
// object that cannot be changed, its fields in the order they came.
class Row {
public:
    // A field as iteration yields it.
    class Field {
    public:
        Field(std::string_view key, const boost::json::value& value) : _key(key), _value(&value) {}
        std::string_view key() const { return _key; }
        const boost::json::value& value() const { return *_value; }

    private:
        std::string_view _key;
        const boost::json::value* _value;
    };

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Field;

        iterator() = default;
        Field operator*() const { return Field(*_key, *_value); }
        iterator& operator++() {
            ++_key;
            ++_value;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& left, const iterator& right) { return left._value == right._value; }

    private:
        friend class Row;
        iterator(const std::string_view* key, const boost::json::value* value) : _key(key), _value(value) {}
        const std::string_view* _key = nullptr;
        const boost::json::value* _value = nullptr;
    };

    // Whether the row is a record; a row that is anything else holds itself
    // as its one value, under no name, and has no fields.
    bool is_record() const { return _names != nullptr; }

    std::size_t size() const { return is_record() ? _names->size() : 0; }
    // The names of the fields in order: one list for every row of the table
    // written with the same names.
    std::span<const std::string_view> names() const {
        return is_record() ? std::span<const std::string_view>(*_names) : std::span<const std::string_view>();
    }
    bool empty() const { return size() == 0; }
    iterator begin() const { return iterator(keys(), _values); }
    iterator end() const { return iterator(keys() + size(), _values + size()); }

    // The field's value, or null when the row has none.
    const boost::json::value* if_contains(std::string_view key) const;
    bool contains(std::string_view key) const { return if_contains(key) != nullptr; }

    // The row as a JSON value of its own in `storage`: an object for a record.
    boost::json::value to_json(const boost::json::storage_ptr& storage = {}) const;
    boost::json::object to_object(const boost::json::storage_ptr& storage = {}) const;

private:
    friend class RowTableBuilder;

    // Two pointers: the field names (which know their number) are the
    // table's, shared by every row written with them.
    Row(const std::vector<std::string_view>* names, const boost::json::value* values)
        : _names(names), _values(values) {}

    const std::string_view* keys() const { return is_record() ? _names->data() : nullptr; }

    const std::vector<std::string_view>* _names;
    const boost::json::value* _values;
};

}  // namespace quarnsync
