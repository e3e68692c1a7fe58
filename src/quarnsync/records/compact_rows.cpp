#include "quarnsync/records/compact_rows.hpp"

#include "quarnsync/records/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

// The handler of the streaming parse: rows are the objects of the top array,
// fields their members; anything deeper is written out as JSON text.
class CompactRowsBuilder {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

    explicit CompactRowsBuilder(CompactRows& rows) : _rows(rows) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code& ec) {
        if (!_nested_levels.empty()) return open_nested('[', ec);
        if (_depth == 0) {
            _depth = 1;
            return true;
        }
        return open_nested('[', ec);
    }
    bool on_array_end(std::size_t, json::error_code& ec) {
        if (_depth == 1 && _nested_levels.empty()) {
            _depth = 0;
            return true;
        }
        return close_nested(']', ec);
    }
    bool on_object_begin(json::error_code& ec) {
        if (!_nested_levels.empty()) return open_nested('{', ec);
        if (_depth == 0) return fail(ec);
        if (_depth == 1) {
            _rows._row_starts.push_back(static_cast<std::uint32_t>(_rows._cells.size()));
            _depth = 2;
            return true;
        }
        return open_nested('{', ec);
    }
    bool on_object_end(std::size_t, json::error_code& ec) {
        if (_depth == 2 && _nested_levels.empty()) {
            _depth = 1;
            return true;
        }
        return close_nested('}', ec);
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        _pending.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        _pending.append(part.data(), part.size());
        if (!_nested_levels.empty()) {
            separate();
            append_json_string(_nested, _pending);
            _pending.clear();
            return true;
        }
        const bool stored = cell(CompactRows::Kind::string, _pending, ec);
        _pending.clear();
        return stored;
    }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        _pending.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code&) {
        _pending.append(part.data(), part.size());
        if (!_nested_levels.empty()) {
            separate();
            append_json_string(_nested, _pending);
            _nested += ':';
            _after_key = true;
        } else {
            _column = column_of(_pending);
        }
        _pending.clear();
        return true;
    }

    bool on_number_part(json::string_view part, json::error_code&) {
        _pending.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t number, json::string_view part, json::error_code& ec) {
        return on_number(CompactRows::Kind::int64, static_cast<std::uint64_t>(number), part, ec);
    }
    bool on_uint64(std::uint64_t number, json::string_view part, json::error_code& ec) {
        return on_number(CompactRows::Kind::uint64, number, part, ec);
    }
    bool on_double(double number, json::string_view part, json::error_code& ec) {
        std::uint64_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        return on_number(CompactRows::Kind::number, bits, part, ec);
    }
    bool on_bool(bool truth, json::error_code& ec) {
        if (!_nested_levels.empty()) return literal(truth ? "true" : "false");
        if (!cell(CompactRows::Kind::boolean, {}, ec)) return false;
        _rows._cells.back().truth = truth;
        return true;
    }
    bool on_null(json::error_code& ec) {
        if (!_nested_levels.empty()) return literal("null");
        return cell(CompactRows::Kind::null, {}, ec);
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    static bool fail(json::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    std::uint32_t column_of(const std::string& name) {
        const auto [found, added] =
            _column_index.try_emplace(name, static_cast<std::uint32_t>(_rows._columns.size()));
        if (added) _rows._columns.push_back(name);
        return found->second;
    }

    // The cell of a scalar field, or of a row that is a scalar.
    bool cell(CompactRows::Kind kind, std::string_view text, json::error_code& ec, std::uint64_t bits = 0) {
        if (_depth == 0) return fail(ec);
        if (_rows._text.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) {
            ec = json::error::exception;
            return false;
        }
        if (_depth == 1) _rows._row_starts.push_back(static_cast<std::uint32_t>(_rows._cells.size()));
        CompactRows::Cell cell{};
        cell.column = _depth == 1 ? CompactRows::no_column : _column;
        cell.kind = kind;
        cell.offset = static_cast<std::uint32_t>(_rows._text.size());
        cell.length = static_cast<std::uint32_t>(text.size());
        cell.bits = bits;
        _rows._text.append(text);
        _rows._cells.push_back(cell);
        return true;
    }

    bool on_number(CompactRows::Kind kind, std::uint64_t bits, json::string_view part, json::error_code& ec) {
        _pending.append(part.data(), part.size());
        if (!_nested_levels.empty()) {
            separate();
            _nested += _pending;
            _pending.clear();
            return true;
        }
        const bool stored = cell(kind, _pending, ec, bits);
        _pending.clear();
        return stored;
    }

    bool literal(std::string_view text) {
        separate();
        _nested += text;
        return true;
    }

    // A comma before every element of a nested value but its first.
    void separate() {
        if (_nested_levels.empty()) return;
        if (_after_key) {
            _after_key = false;
            return;
        }
        if (!_nested_levels.back()) _nested += ',';
        _nested_levels.back() = false;
    }

    bool open_nested(char bracket, json::error_code& ec) {
        if (_nested_levels.empty()) {
            if (_depth == 0) return fail(ec);
            _nested.clear();
        } else {
            separate();
        }
        _nested += bracket;
        _nested_levels.push_back(true);
        return true;
    }

    bool close_nested(char bracket, json::error_code& ec) {
        if (_nested_levels.empty()) return fail(ec);
        _nested += bracket;
        _nested_levels.pop_back();
        if (!_nested_levels.empty()) return true;
        return cell(CompactRows::Kind::nested, _nested, ec);
    }

    CompactRows& _rows;
    // 0 outside the top array, 1 in it, 2 in a row.
    int _depth = 0;
    std::uint32_t _column = 0;
    std::unordered_map<std::string, std::uint32_t> _column_index;
    // Text of a string, key or number arriving in parts.
    std::string _pending;
    // The JSON text of the nested value being read, and for each of its open
    // levels whether no element has come yet.
    std::string _nested;
    std::vector<bool> _nested_levels;
    bool _after_key = false;
};

CompactRows CompactRows::parse(std::string_view text, std::string_view model) {
    CompactRows rows;
    json::basic_parser<CompactRowsBuilder> parser(json::parse_options{}, rows);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) ec = json::error::extra_data;
    if (ec || !parser.done()) {
        throw std::invalid_argument(
            fmt::format("{} rows are no JSON array of rows: {}", model, ec ? ec.message() : "incomplete text"));
    }
    rows._columns.shrink_to_fit();
    rows._cells.shrink_to_fit();
    rows._row_starts.shrink_to_fit();
    rows._text.shrink_to_fit();
    return rows;
}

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
        if (cell->column != no_column && _columns[cell->column] == name) return &*cell;
    }
    return nullptr;
}

json::value CompactRows::to_json(const Cell& cell, const json::storage_ptr& storage) const {
    switch (cell.kind) {
    case Kind::null: return json::value(nullptr, storage);
    case Kind::boolean: return json::value(cell.truth, storage);
    case Kind::int64: return json::value(static_cast<std::int64_t>(cell.bits), storage);
    case Kind::uint64: return json::value(cell.bits, storage);
    case Kind::number: {
        double number;
        std::memcpy(&number, &cell.bits, sizeof number);
        return json::value(number, storage);
    }
    case Kind::string: return json::value(json::string_view(text(cell).data(), cell.length), storage);
    case Kind::nested: return json::parse(json::string_view(text(cell).data(), cell.length), storage);
    }
    return json::value(nullptr, storage);
}

json::value CompactRows::row_to_json(std::size_t index, const json::storage_ptr& storage) const {
    const std::span<const Cell> cells = row(index);
    if (cells.size() == 1 && cells[0].column == no_column) return to_json(cells[0], storage);
    json::object object(storage);
    object.reserve(cells.size());
    for (const Cell& cell : cells) object.insert_or_assign(_columns[cell.column], to_json(cell, storage));
    return object;
}

void CompactRows::append_row_json(std::size_t index, std::string& out) const {
    const std::span<const Cell> cells = row(index);
    const auto append_value = [&](const Cell& cell) {
        switch (cell.kind) {
        case Kind::null: out += "null"; break;
        case Kind::boolean: out += cell.truth ? "true" : "false"; break;
        case Kind::string: append_json_string(out, text(cell)); break;
        default: out += text(cell); break;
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

std::size_t CompactRows::memory_bytes() const {
    std::size_t bytes = sizeof(*this) + _cells.capacity() * sizeof(Cell) +
                        _row_starts.capacity() * sizeof(std::uint32_t) + _text.capacity();
    for (const std::string& column : _columns) bytes += sizeof(column) + column.capacity();
    return bytes;
}

}  // namespace quarnsync
