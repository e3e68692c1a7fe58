#pragma once

#include "quarnsync/records/row.hpp"
#include "quarnsync/records/row_table.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Records as the management server sends them and the maps the preparations
// build from them.
namespace quarnsync {

// Identifier to record, in arrival order; a later record with the same
// identifier replaces the earlier one at its position.
using RecordMap = boost::json::object;

// Owner identifier to the record map of the owner's records, owners in the
// order of their first record. Records whose owner is null match no owner and
// are left out.
using GroupedRecordMap = boost::json::object;

// A prepared value as the streams pass it on: shared by its consumers and
// never changed once emitted.
using Records = std::shared_ptr<const boost::json::object>;

// The rows of one model as the server returned them, in its order. Shared,
// because every consumer of a model stream reads the same list, and every
// preparation whose records are views of the rows keeps them alive.
using Rows = std::shared_ptr<const RowTable>;

// Storage for a prepared map: one arena that is given back as a whole when
// the map and everything in it are gone, so that building a map of half a
// million records costs no allocation per record and dropping it no walk
// through its records. Copies of records made into the map land in it.
boost::json::storage_ptr new_map_storage();

// A value is set unless it is null, false, a numeric zero, an empty string,
// an empty list or an empty object.
bool is_set(const boost::json::value& value);

// The text form of an identifier value: a string as it is, an integer in
// decimal. Null is no identifier; any other kind is not an identifier either.
// Refers to the value's text, so it must not outlive the value.
class IdText {
public:
    explicit IdText(const boost::json::value& value);
    IdText(const IdText&) = delete;
    IdText& operator=(const IdText&) = delete;

    bool is_null() const { return _kind == Kind::null; }
    bool is_identifier() const { return _kind == Kind::identifier; }
    std::string_view text() const { return _text; }

private:
    enum class Kind { null, identifier, other };
    Kind _kind = Kind::other;
    std::string_view _text;
    char _digits[24] = {};
};

// The rows of a getModel result; anything but a list of records is a DataError.
const boost::json::array& as_rows(const boost::json::value& result, std::string_view model);

// A mapping result (such as getMapping's); anything but an object is a DataError.
const boost::json::object& as_mapping(const boost::json::value& result, std::string_view name);

// Row `index` of `rows`; a DataError when it is not a record.
const Row& row_at(const RowTable& rows, std::size_t index, std::string_view model);

// The row's id as failure texts show it; empty when the row has no usable id.
std::string row_id_of(const boost::json::object& row);
std::string row_id_of(const Row& row);

// The field's value; a DataError naming model, row and field when it is missing.
const boost::json::value& required_field(const boost::json::object& row, std::string_view field,
                                         std::string_view model);
const boost::json::value& required_field(const Row& row, std::string_view field, std::string_view model);

// The text of an identifier field; a DataError when it is missing, null or not an identifier.
std::string required_id(const boost::json::object& row, std::string_view field, std::string_view model);
std::string required_id(const Row& row, std::string_view field, std::string_view model);

// Keys copies of the rows by "id".
RecordMap key_by_id(const RowTable& rows, std::string_view model);

// Groups copies of the records by the identifier in `field`, each stored under its "id".
GroupedRecordMap group_by(const RowTable& rows, std::string_view field, std::string_view model);

}  // namespace quarnsync
