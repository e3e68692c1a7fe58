#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {

// The rows of one getModel answer in compact storage, filled by one streaming
// pass over the answer's text: each column name is held once per model, all
// text of the model lives in one buffer, and each field is one fixed-size
// cell. A Boost.JSON document of the same rows copies every key into every
// row and gives each field a slot of its own, about three times the text.
//
// Values keep what the controllers must receive unchanged: strings as
// decoded text, integers as 64-bit values, other numbers as the parser read
// them and with the text they were written in (integers beyond 64 bits, the
// digits of a float), and the rare nested arrays and objects as Boost.JSON
// values.
class CompactRows {
public:
    // What a cell holds.
    enum class Kind : std::uint8_t { null, boolean, int64, uint64, number, string, nested };

    // Sixteen bytes per field.
    struct Cell {
        // Position of the column among columns(); for a row that is no
        // object, `no_column` and the cell is the row itself.
        std::uint32_t column;
        Kind kind;
        bool truth;
        // Where the text lies in the model's buffer: a string's decoded text,
        // a non-integer number's value (eight bytes) and text as written. An
        // int64 or uint64 cell holds its value here instead, low half first;
        // a nested cell the position of its value among the nested values.
        std::uint32_t offset;
        std::uint32_t length;

        std::uint64_t integer() const { return (std::uint64_t{length} << 32) | offset; }
    };
    static constexpr std::uint32_t no_column = 0xffffffff;

    // Parses an answer's text, a JSON array of rows; fails with
    // std::invalid_argument naming `model` when the text is no such array.
    static CompactRows parse(std::string_view text, std::string_view model);

    std::size_t size() const { return _row_starts.size(); }
    std::span<const std::string> columns() const { return _columns; }

    // The cells of the row at `index`, in the order of its fields.
    std::span<const Cell> row(std::size_t index) const;
    // The cell of the row's field `name`; null when the row has none.
    const Cell* field(std::size_t index, std::string_view name) const;
    // The text a cell refers to; empty for a null, a boolean, an integer or a nested value.
    std::string_view text(const Cell& cell) const;

    // A cell as a JSON value in `storage`; a number as Boost.JSON parses it.
    boost::json::value to_json(const Cell& cell, const boost::json::storage_ptr& storage = {}) const;
    // The row as a JSON value of its own (an object, or what the row is).
    boost::json::value row_to_json(std::size_t index, const boost::json::storage_ptr& storage = {}) const;
    // Appends the row's JSON text, with every number of a field that is no
    // integer as it was written.
    void append_row_json(std::size_t index, std::string& out) const;

    // The bytes the storage takes, for measurements.
    std::size_t memory_bytes() const;

private:
    friend class CompactRowsBuilder;

    std::vector<std::string> _columns;
    std::vector<Cell> _cells;
    std::vector<std::uint32_t> _row_starts;
    std::string _text;
    std::vector<boost::json::value> _nested;
};

}  // namespace quarnsync
