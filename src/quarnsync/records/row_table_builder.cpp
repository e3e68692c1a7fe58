/*
 * Builds a table of rows in which records with the same field names share one list of names and
 * the values of rows lie one after another in large chunks. Names go through name() first, since
 * shapes are then compared by where the text lies. add_record() finds the shape, asks place_for()
 * for room and appends the values there; a row is just a shape and a pointer to its first value.
 * expect() belongs before the rows and finish() after the last.
 */
#include "quarnsync/records/row_table_builder.hpp"

#include <algorithm>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

// Values per chunk of a table: a few hundred kilobytes.
constexpr std::size_t chunk_values = std::size_t(1) << 14;

}  // namespace

std::string_view RowTableBuilder::name(std::string_view text) {
    if (const auto found = _names.find(text); found != _names.end()) return found->second;
    // The map's key must view the kept copy, as the caller's text may not outlive the call.
    const std::string_view kept = _table._names.emplace_back(text);
    _table._name_bytes += text.size();
    _names.emplace(kept, kept);
    return kept;
}

const std::vector<std::string_view>* RowTableBuilder::shape(std::span<const std::string_view> names) {
    // Rows of one model are mostly written with the same names; names the
    // builder gave are the same text at the same place.
    const auto same_as = [&](const std::vector<std::string_view>& shape) {
        if (shape.size() != names.size()) return false;
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (shape[index].data() != names[index].data()) return false;
        }
        return true;
    };
    if (_last_shape != nullptr && same_as(*_last_shape)) return _last_shape;
    _signature.clear();
    for (const std::string_view name : names) {
        // The length keeps different lists apart: "a", "bc" gives 1:a2:bc, while "ab", "c" gives
        // 2:ab1:c.
        _signature += std::to_string(name.size());
        _signature += ':';
        _signature += name;
    }
    auto [found, added] = _shapes.try_emplace(_signature, nullptr);
    if (added) {
        auto& shape = _table._shapes.emplace_back(names.begin(), names.end());
        found->second = &shape;
        for (std::size_t index = 0; index < shape.size(); ++index) {
            for (std::size_t other = 0; other < index; ++other) {
                // Checked once, when the shape is new; later rows only look the shape up in the
                // set.
                if (shape[other].data() == shape[index].data()) _with_repeats.insert(&shape);
            }
        }
    }
    _last_shape = found->second;
    return _last_shape;
}

json::value* RowTableBuilder::place_for(std::size_t count) {
    auto& chunks = _table._chunks;
    // A chunk is never filled past its reserved room, because growing would move values that rows
    // already point to. A row of 20,000 values gets a chunk of that size.
    if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < count) {
        chunks.emplace_back(_table._storage).reserve(std::max(count, chunk_values));
    }
    return chunks.back().data() + chunks.back().size();
}

void RowTableBuilder::add_record(std::span<const std::string_view> names, std::span<json::value> values) {
    const std::vector<std::string_view>* keys = shape(names);
    if (_with_repeats.contains(keys)) {
        // A name given twice stands at its first place with its last value,
        // as in a parsed JSON object.
        std::vector<std::string_view> once;
        std::vector<json::value> last;
        for (std::size_t index = 0; index < names.size(); ++index) {
            const auto found = std::find_if(once.begin(), once.end(),
                                            [&](std::string_view name) { return name.data() == names[index].data(); });
            if (found == once.end()) {
                once.push_back(names[index]);
                last.push_back(std::move(values[index]));
            } else {
                last[static_cast<std::size_t>(found - once.begin())] = std::move(values[index]);
            }
        }
        // Names a, b, a with values 1, 2, 3 arrive here as a, b with 3, 2. No name repeats now, so
        // the call goes one level deep.
        add_record(once, last);
        return;
    }
    json::value* place = place_for(values.size());
    json::array& chunk = _table._chunks.back();
    for (json::value& value : values) chunk.push_back(std::move(value));
    _table._rows.push_back(Row(keys, place));
}

void RowTableBuilder::add_other(json::value&& value) {
    json::value* place = place_for(1);
    _table._chunks.back().push_back(std::move(value));
    // A null shape marks a row that is no record.
    _table._rows.push_back(Row(nullptr, place));
}

// For 6,400 rows this reserves 6,400 + 100 + 16 = 6,516.
void RowTableBuilder::expect(std::size_t rows) {
    // A few rows more than last time fit without growing.
    _table._rows.reserve(rows + rows / 64 + 16);
}

void RowTableBuilder::finish() {
    std::vector<Row>& rows = _table._rows;
    // Shrinking may move the rows but not their values; 116 spare places after 6,400 rows stay,
    // being under a quarter.
    if (rows.capacity() - rows.size() > rows.size() / 4) rows.shrink_to_fit();
}

}  // namespace quarnsync
