/*
 * Turns the text of a JSON array into flat row storage and reads it back by cell, by row or as
 * JSON text. parse() drives a streaming parser whose callbacks go to CompactRowsBuilder, which
 * writes straight into the vectors of the CompactRows being filled. Two counters steer each
 * callback: _depth tells whether the parser is outside the top array, in it or in a row, and
 * _nesting counts the open levels of a value below that. While _nesting is zero, values become
 * cells; otherwise they go to the value stack until the outermost level closes and one nested cell
 * is stored. The readers rely on the encoding that cell() writes for each kind, so the two must
 * change together.
 */
#include "quarnsync/records/compact_rows.hpp"

#include "quarnsync/records/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

// The handler of the streaming parse: rows are the elements of the top
// array, fields the members of a row. A value below a field (or a row that is
// an array) is built as Boost.JSON's own parser builds it, on a value stack:
// a number the parser read is the number the documents held.
class CompactRowsBuilder {
public:
    // basic_parser requires these four limits of its handler and reports an error when a value
    // exceeds one.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

    explicit CompactRowsBuilder(CompactRows& rows) : _rows(rows) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code& ec) {
        // Only the top array meets both conditions. An array in a field or standing as a row finds
        // _depth at 1 or more and is built on the stack.
        if (_nesting == 0 && _depth == 0) {
            _depth = 1;
            return true;
        }
        return open_nested(ec);
    }
    bool on_array_end(std::size_t size, json::error_code& ec) {
        // Nested arrays have raised _nesting, so zero here means that the top array itself closes.
        if (_nesting == 0) {
            _depth = 0;
            return true;
        }
        _stack.push_array(size);
        return close_nested(ec);
    }
    bool on_object_begin(json::error_code& ec) {
        if (_nesting == 0 && _depth == 1) {
            // The start is recorded before any field arrives, so an empty object still counts as a
            // row, one with no cells.
            _rows._row_starts.push_back(static_cast<std::uint32_t>(_rows._cells.size()));
            _depth = 2;
            return true;
        }
        return open_nested(ec);
    }
    bool on_object_end(std::size_t size, json::error_code& ec) {
        if (_nesting == 0) {
            _depth = 1;
            return true;
        }
        _stack.push_object(size);
        return close_nested(ec);
    }

    // A long or escaped string may arrive in several parts, with the last one going to on_string.
    // Below a field the value stack joins them; otherwise _pending does.
    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (_nesting != 0) {
            _stack.push_chars(part);
        } else {
            _pending.append(part.data(), part.size());
        }
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        if (_nesting != 0) {
            _stack.push_string(part);
            return true;
        }
        _pending.append(part.data(), part.size());
        const bool stored = cell(CompactRows::Kind::string, _pending, ec);
        _pending.clear();
        return stored;
    }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (_nesting != 0) {
            _stack.push_chars(part);
        } else {
            _pending.append(part.data(), part.size());
        }
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code&) {
        if (_nesting != 0) {
            _stack.push_key(part);
            return true;
        }
        _pending.append(part.data(), part.size());
        // The column stays set until the row's next key. Keys inside a nested value go to the
        // stack and leave it alone, so close_nested() still finds the column of the field that
        // holds the value.
        _column = column_of(_pending);
        _pending.clear();
        return true;
    }

    // Nested numbers drop their text here, since the value stack takes only the parsed value.
    bool on_number_part(json::string_view part, json::error_code&) {
        if (_nesting == 0) _pending.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t number, json::string_view, json::error_code& ec) {
        if (_nesting != 0) {
            _stack.push_int64(number);
            return true;
        }
        // An integer is kept by value alone, so digits gathered by on_number_part are dropped
        // before they can leak into the next key or string.
        _pending.clear();
        return cell(CompactRows::Kind::int64, {}, ec, static_cast<std::uint64_t>(number));
    }
    bool on_uint64(std::uint64_t number, json::string_view, json::error_code& ec) {
        if (_nesting != 0) {
            _stack.push_uint64(number);
            return true;
        }
        _pending.clear();
        return cell(CompactRows::Kind::uint64, {}, ec, number);
    }
    bool on_double(double number, json::string_view part, json::error_code& ec) {
        if (_nesting != 0) {
            _stack.push_double(number);
            return true;
        }
        // The value as the parser read it here: read again from the text
        // alone, digits beyond the seventeenth may round differently.
        std::uint64_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        _pending.append(part.data(), part.size());
        const bool stored = cell(CompactRows::Kind::number, _pending, ec, bits);
        _pending.clear();
        return stored;
    }
    bool on_bool(bool truth, json::error_code& ec) {
        if (_nesting != 0) {
            _stack.push_bool(truth);
            return true;
        }
        if (!cell(CompactRows::Kind::boolean, {}, ec)) return false;
        // cell() takes no truth value, so it is set on the cell just appended; this must follow
        // the successful call.
        _rows._cells.back().truth = truth;
        return true;
    }
    bool on_null(json::error_code& ec) {
        if (_nesting != 0) {
            _stack.push_null();
            return true;
        }
        return cell(CompactRows::Kind::null, {}, ec);
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // A callback that returns false stops the parser, which expects the error code to be set by
    // then.
    static bool fail(json::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    // Gives a name its position in _columns, adding it on first sight. The map and the vector grow
    // together, so the size before the insertion is the position of the new name: with two columns
    // known, a third gets 2.
    std::uint32_t column_of(const std::string& name) {
        const auto [found, added] =
            _column_index.try_emplace(name, static_cast<std::uint32_t>(_rows._columns.size()));
        if (added) _rows._columns.push_back(name);
        return found->second;
    }

    // The cell of a field, or of a row that is no object.
    bool cell(CompactRows::Kind kind, std::string_view text, json::error_code& ec, std::uint64_t bits = 0) {
        // A scalar outside the top array, such as a text that is just 5, is refused here.
        if (_depth == 0) return fail(ec);
        // Offsets are 32 bits wide, so the buffer must stay within that range. The eight bytes of
        // a number's value are reckoned in for every kind, which keeps one check for all of them.
        if (_rows._text.size() + text.size() + sizeof bits > std::numeric_limits<std::uint32_t>::max()) {
            ec = json::error::exception;
            return false;
        }
        // A value directly in the top array is a row by itself, and no on_object_begin has
        // recorded its start.
        if (_depth == 1) _rows._row_starts.push_back(static_cast<std::uint32_t>(_rows._cells.size()));
        CompactRows::Cell cell{};
        cell.column = _depth == 1 ? CompactRows::no_column : _column;
        cell.kind = kind;
        switch (kind) {
        case CompactRows::Kind::int64:
        case CompactRows::Kind::uint64:
            // The 64 bits are split over both fields: 4294967301 (2^32 + 5) gives offset 5 and
            // length 1. Cell::integer() joins them again, and a negative int64 survives as its
            // two's complement bits.
            cell.offset = static_cast<std::uint32_t>(bits);
            cell.length = static_cast<std::uint32_t>(bits >> 32);
            break;
        case CompactRows::Kind::nested:
            cell.offset = static_cast<std::uint32_t>(bits);
            break;
        case CompactRows::Kind::number:
            // The value's bits, then the text as written.
            cell.offset = static_cast<std::uint32_t>(_rows._text.size());
            // The length counts the text only, not the eight bytes before it. With 100 bytes in
            // the buffer, 1.5 gets offset 100 and length 3, its value fills bytes 100 to 107 and
            // its text bytes 108 to 110.
            cell.length = static_cast<std::uint32_t>(text.size());
            _rows._text.append(reinterpret_cast<const char*>(&bits), sizeof bits);
            _rows._text.append(text);
            break;
        default:
            // Strings store their text here; nulls and booleans pass an empty one and add nothing
            // to the buffer.
            cell.offset = static_cast<std::uint32_t>(_rows._text.size());
            cell.length = static_cast<std::uint32_t>(text.size());
            _rows._text.append(text);
            break;
        }
        _rows._cells.push_back(cell);
        return true;
    }

    // Enters one more level of a nested value. The first level clears the stack for a new value;
    // an object outside the top array ends up here too and is refused.
    bool open_nested(json::error_code& ec) {
        if (_nesting == 0) {
            if (_depth == 0) return fail(ec);
            _stack.reset();
        }
        ++_nesting;
        return true;
    }

    // Leaves one level. For a field holding [1,{"b":2}], _nesting goes 1, 2, 1, 0, and only at 0
    // does the stack hold the one finished value that release() needs. It joins _nested first, so
    // its position is the size less one.
    bool close_nested(json::error_code& ec) {
        if (--_nesting != 0) return true;
        _rows._nested.push_back(_stack.release());
        return cell(CompactRows::Kind::nested, {}, ec, _rows._nested.size() - 1);
    }

    CompactRows& _rows;
    // 0 outside the top array, 1 in it, 2 in a row.
    int _depth = 0;
    // The open levels of the nested value being built.
    int _nesting = 0;
    json::value_stack _stack;
    std::uint32_t _column = 0;
    // Mirrors _columns by name, so that finding a key's column needs no search through the vector.
    std::unordered_map<std::string, std::uint32_t> _column_index;
    // Text of a string, key or number arriving in parts.
    std::string _pending;
};

CompactRows CompactRows::parse(std::string_view text, std::string_view model) {
    CompactRows rows;
    json::basic_parser<CompactRowsBuilder> parser(json::parse_options{}, rows);
    json::error_code ec;
    // The first argument says that no more text follows, so the whole answer must be in this one
    // call.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // Text left over after the array is an error as well, but an error already reported by the
    // parser or a callback is kept.
    if (!ec && used != text.size()) ec = json::error::extra_data;
    if (ec || !parser.done()) {
        throw std::invalid_argument(
            fmt::format("{} rows are no JSON array of rows: {}", model, ec ? ec.message() : "incomplete text"));
    }
    // Growing leaves spare capacity behind, and nothing is appended after parsing, so it is
    // offered back.
    rows._columns.shrink_to_fit();
    rows._cells.shrink_to_fit();
    rows._row_starts.shrink_to_fit();
    rows._text.shrink_to_fit();
    rows._nested.shrink_to_fit();
    return rows;
}

std::string_view CompactRows::text(const Cell& cell) const {
    switch (cell.kind) {
    case Kind::string: return {_text.data() + cell.offset, cell.length};
    // Skips the value's eight bytes, which cell() puts before the text.
    case Kind::number: return {_text.data() + cell.offset + sizeof(double), cell.length};
    default: return {};
    }
}

// A row ends where the next begins, and the last at the end of the cells. With starts 0, 3, 3 and
// five cells, row 1 is empty and row 2 holds cells 3 and 4. The index must be below size(); it is
// not checked.
std::span<const CompactRows::Cell> CompactRows::row(std::size_t index) const {
    const std::uint32_t begin = _row_starts[index];
    const std::uint32_t end =
        index + 1 < _row_starts.size() ? _row_starts[index + 1] : static_cast<std::uint32_t>(_cells.size());
    return {_cells.data() + begin, end - begin};
}

const CompactRows::Cell* CompactRows::field(std::size_t index, std::string_view name) const {
    const std::span<const Cell> cells = row(index);
    // A name given twice counts with its last value, as in a parsed object.
    for (auto cell = cells.rbegin(); cell != cells.rend(); ++cell) {
        // The marker no_column is ruled out first, as it is no valid index into _columns. The
        // pointer returned refers into _cells and lasts only as long as they do.
        if (cell->column != no_column && _columns[cell->column] == name) return &*cell;
    }
    return nullptr;
}

json::value CompactRows::to_json(const Cell& cell, const json::storage_ptr& storage) const {
    switch (cell.kind) {
    case Kind::null: return json::value(nullptr, storage);
    case Kind::boolean: return json::value(cell.truth, storage);
    case Kind::int64: return json::value(static_cast<std::int64_t>(cell.integer()), storage);
    case Kind::uint64: return json::value(cell.integer(), storage);
    case Kind::number: {
        double number;
        // The value may start at any byte of the buffer, so it is copied out rather than read
        // through a double pointer, which would need alignment.
        std::memcpy(&number, _text.data() + cell.offset, sizeof number);
        return json::value(number, storage);
    }
    case Kind::string: return json::value(json::string_view(text(cell).data(), cell.length), storage);
    case Kind::nested: return json::value(_nested[cell.offset], storage);
    }
    return json::value(nullptr, storage);
}

json::value CompactRows::row_to_json(std::size_t index, const json::storage_ptr& storage) const {
    const std::span<const Cell> cells = row(index);
    // Tells a row that is no object from an object with one field, whose cell has a real column.
    if (cells.size() == 1 && cells[0].column == no_column) return to_json(cells[0], storage);
    json::object object(storage);
    object.reserve(cells.size());
    // Assigning lets a repeated name end with its last value, in line with field(): {"a":1,"a":2}
    // gives a as 2.
    for (const Cell& cell : cells) object.insert_or_assign(_columns[cell.column], to_json(cell, storage));
    return object;
}

// Writes straight from the cells without building a JSON value. Fields keep their stored order,
// and a name given twice is written twice.
void CompactRows::append_row_json(std::size_t index, std::string& out) const {
    const std::span<const Cell> cells = row(index);
    const auto append_value = [&](const Cell& cell) {
        switch (cell.kind) {
        case Kind::null: out += "null"; break;
        case Kind::boolean: out += cell.truth ? "true" : "false"; break;
        case Kind::int64: out += std::to_string(static_cast<std::int64_t>(cell.integer())); break;
        case Kind::uint64: out += std::to_string(cell.integer()); break;
        case Kind::string: append_json_string(out, text(cell)); break;
        case Kind::number: out += text(cell); break;
        case Kind::nested: append_json(out, _nested[cell.offset]); break;
        }
    };
    if (cells.size() == 1 && cells[0].column == no_column) {
        append_value(cells[0]);
        return;
    }
    out += '{';
    for (std::size_t position = 0; position < cells.size(); ++position) {
        if (position != 0) out += ',';
        append_json_string(out, _columns[cells[position].column]);
        out += ':';
        append_value(cells[position]);
    }
    out += '}';
}

// Counts capacities rather than sizes, since reserved room takes memory too.
std::size_t CompactRows::memory_bytes() const {
    std::size_t bytes = sizeof(*this) + _cells.capacity() * sizeof(Cell) +
                        _row_starts.capacity() * sizeof(std::uint32_t) + _text.capacity() +
                        _nested.capacity() * sizeof(json::value);
    // Nested values are rare in rows; their own storage is counted as their text.
    std::string text;
    for (const json::value& value : _nested) {
        text.clear();
        append_json(text, value);
        bytes += text.size();
    }
    for (const std::string& column : _columns) bytes += sizeof(column) + column.capacity();
    return bytes;
}

}  // namespace quarnsync
