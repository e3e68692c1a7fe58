#include "quarnsync/server/model_reader.hpp"

#include "quarnsync/records/change_set.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/row_table.hpp"
#include "quarnsync/records/text_index.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The handler of the streaming parse. Outside a list "result" every event
// goes to a value stack, as Boost.JSON's own parser builds a document. Inside
// it, the elements are rows: a record's fields go to the table's builder, and
// a value nested below a field (or a row that is no record) is built on a
// second value stack in the table's storage.
class ModelAnswerHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    explicit ModelAnswerHandler(Rows last) : _last(std::move(last)) {}

    bool on_document_begin(json::error_code&) {
        // Like a parsed response, in an arena of its own.
        _response.reset(json::make_shared_resource<json::monotonic_resource>());
        return true;
    }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code&) {
        if (_in_rows) return open_nested();
        const bool rows_begin = _result_next && _level == 1;
        _result_next = false;
        if (rows_begin) {
            // A "result" given again replaces the one before, as in a parsed object.
            _table = std::make_shared<RowTable>();
            _builder = std::make_unique<RowTableBuilder>(*_table);
            _in_rows = true;
            _matching = _last != nullptr;
            _matched = 0;
            _same_as_last = false;
            _tracking = false;
            _changes = ChangeSet(_last != nullptr ? _last->generation() : 0);
            _unplaced.clear();
            _unmatched_last.clear();
            _alike_names = nullptr;
            _alike_last_names = nullptr;
            return true;
        }
        ++_level;
        return true;
    }
    bool on_array_end(std::size_t size, json::error_code&) {
        if (_in_rows) {
            if (_nesting == 0) {
                // The end of the rows: the response holds null in their place.
                _in_rows = false;
                _rows_last = true;
                if (_matching && _matched == _last->size()) {
                    _same_as_last = true;
                } else if (_matching) {
                    materialize();
                }
                if (_tracking) finish_changes();
                _builder->finish();
                _response.push_null();
                return true;
            }
            _nested.push_array(size);
            return close_nested();
        }
        --_level;
        _response.push_array(size);
        return true;
    }
    bool on_object_begin(json::error_code&) {
        if (_in_rows) {
            if (_nesting == 0 && !_in_record) {
                _in_record = true;
                _names.clear();
                _values.clear();
                return true;
            }
            return open_nested();
        }
        other_value();
        ++_level;
        return true;
    }
    bool on_object_end(std::size_t size, json::error_code&) {
        if (_in_rows) {
            if (_nesting == 0) {
                _in_record = false;
                add_record();
                return true;
            }
            _nested.push_object(size);
            return close_nested();
        }
        --_level;
        _response.push_object(size);
        return true;
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        // A key of the response's top object is read for "result".
        text_part(part, _level == 1);
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code&) {
        if (to_nested()) {
            _nested.push_key(part);
        } else if (_in_rows) {
            _pending.append(part.data(), part.size());
            _names.push_back(_builder->name_at(_names.size(), _pending));
            _pending.clear();
        } else {
            _response.push_key(part);
            if (_level == 1) {
                _pending.append(part.data(), part.size());
                _result_next = _pending == "result";
                _pending.clear();
            }
        }
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        text_part(part, false);
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code&) {
        if (to_nested()) {
            _nested.push_string(part);
        } else if (_in_rows) {
            _pending.append(part.data(), part.size());
            scalar(json::string(_pending, value_storage()));
            _pending.clear();
        } else {
            other_value();
            _response.push_string(part);
        }
        return true;
    }

    bool on_number_part(json::string_view part, json::error_code&) {
        if (_in_rows) _number.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t number, json::string_view part, json::error_code&) {
        return number_event(json::value(number), part);
    }
    bool on_uint64(std::uint64_t number, json::string_view part, json::error_code&) {
        return number_event(json::value(number), part);
    }
    bool on_double(double number, json::string_view part, json::error_code&) {
        return number_event(json::value(number), part);
    }
    bool on_bool(bool truth, json::error_code&) {
        return scalar_event([&](json::value_stack& stack) { stack.push_bool(truth); },
                            [&] { return json::value(truth, value_storage()); });
    }
    bool on_null(json::error_code&) {
        return scalar_event([](json::value_stack& stack) { stack.push_null(); },
                            [&] { return json::value(nullptr, value_storage()); });
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    ModelAnswer release() {
        ModelAnswer read;
        read.response = _response.release();
        if (_rows_last) read.rows = _same_as_last ? _last : std::move(_table);
        return read;
    }

private:
    // A number, a truth value or null: onto the stack of the value it is
    // part of, or into the rows.
    template <class Push, class Make>
    bool scalar_event(Push push, Make make) {
        if (to_nested()) {
            push(_nested);
        } else if (_in_rows) {
            scalar(make());
        } else {
            other_value();
            push(_response);
        }
        return true;
    }

    // A number: in the rows as the server wrote it, unless the parsed value
    // writes the same text; elsewhere as the parser read it.
    bool number_event(const json::value& parsed, json::string_view part) {
        if (!_in_rows) {
            other_value();
            push_number(_response, parsed);
            return true;
        }
        _number.append(part.data(), part.size());
        const bool as_written = keeps_text(parsed, _number);
        if (to_nested()) {
            if (as_written) {
                _nested.push_string(written_number(_number).get_string());
            } else {
                push_number(_nested, parsed);
            }
        } else {
            scalar(as_written ? written_number(_number, value_storage()) : json::value(parsed, value_storage()));
        }
        _number.clear();
        return true;
    }

    // A value of the response other than a list where "result" was named:
    // a later "result" replaces rows read before.
    void other_value() {
        if (_result_next) _rows_last = false;
        _result_next = false;
    }

    bool to_nested() const { return _nesting != 0; }

    static void push_number(json::value_stack& stack, const json::value& number) {
        if (number.is_int64()) {
            stack.push_int64(number.get_int64());
        } else if (number.is_uint64()) {
            stack.push_uint64(number.get_uint64());
        } else {
            stack.push_double(number.get_double());
        }
    }

    // A piece of a key or string whose end comes in a later event: in a row
    // it is gathered for the row, outside one it goes to the response and,
    // when `kept` says so, is gathered as well.
    void text_part(json::string_view part, bool kept) {
        if (to_nested()) {
            _nested.push_chars(part);
            return;
        }
        if (!_in_rows) _response.push_chars(part);
        if (_in_rows || kept) _pending.append(part.data(), part.size());
    }

    bool open_nested() {
        if (_nesting == 0) _nested.reset(value_storage());
        ++_nesting;
        return true;
    }
    bool close_nested() {
        if (--_nesting != 0) return true;
        scalar(_nested.release());
        return true;
    }

    // A value of a field, or a row that is no record.
    void scalar(json::value&& value) {
        if (_in_record) {
            _values.push_back(std::move(value));
            return;
        }
        if (_matching && same_as_last(value)) {
            ++_matched;
        } else if (_tracking && same_as_last(value)) {
            _builder->borrow(*_last, _next_last++);
        } else {
            materialize();
            _builder->add_other(value);
            track_row();
        }
        reset_scratch();
    }

    // Rows are read into scratch storage given back after each row: the
    // table keeps copies of the values it has not met before, and rows read
    // against the last ones are compared with them as they come, and kept
    // only when they differ: a row written alike is the last one, shared.
    const json::storage_ptr& value_storage() const { return _scratch; }

    void reset_scratch() {
        // A fresh arena at the same place: release() leaves Boost.JSON
        // 1.81's monotonic_resource unable to allocate again.
        _scratch_resource.emplace(_scratch_buffer, sizeof _scratch_buffer);
    }

    void add_record() {
        if (_last == nullptr) {
            add_values();
            _values.clear();
            reset_scratch();
            return;
        }
        if (_matching && same_as_last()) {
            ++_matched;
        } else if (_tracking && same_as_last()) {
            // What track_row() finds first for a row written as the last one
            // it stands against: the same row, the changes untouched.
            _builder->borrow(*_last, _next_last++);
        } else {
            materialize();
            add_values();
            track_row();
        }
        _values.clear();
        reset_scratch();
    }

    void add_values() {
        boost::container::small_vector<const json::value*, 32> values;
        for (const json::value& value : _values) values.push_back(&value);
        _builder->add_record(_names, values);
    }

    // The last row the record just read stands against: while matching, the
    // one at its place; once the rows differ, the one the rows before lead to.
    const Row* last_against() const {
        const std::size_t position = _matching ? _matched : _next_last;
        return position < _last->size() ? &(*_last)[position] : nullptr;
    }

    // Whether the record just read is written as the last row it stands against.
    bool same_as_last() const {
        const Row* before = last_against();
        if (before == nullptr || !before->is_record() || before->size() != _names.size()) return false;
        std::size_t index = 0;
        for (const Row::Field field : *before) {
            if (field.key() != _names[index] || !json_same(field.value(), _values[index])) return false;
            ++index;
        }
        return true;
    }
    // Whether the row that is no record is written as the last row it stands against.
    bool same_as_last(const json::value& value) const {
        const Row* before = last_against();
        return before != nullptr && !before->is_record() && json_same(before->to_json(), value);
    }

    // Ends the matching: the rows found alike so far are the last ones,
    // shared, and from here on each row that differs from the last one it
    // stands against is kept and compared with the last ones for the changes.
    void materialize() {
        if (!_matching) return;
        _matching = false;
        _tracking = true;
        _next_last = _matched;
        // Rows that differ from the last ones are mostly as many.
        _builder->expect(_last->size());
        for (std::size_t position = 0; position < _matched; ++position) _builder->borrow(*_last, position);
    }

    // The row just added to the table, against the last row the rows before
    // it lead to, when that has its id. Else, when one of the next few last
    // rows has it, the rows up to that one were removed; else the row is
    // added, or stands elsewhere, and is looked for by id once every row is
    // read. Rows added or removed thus shift the rest instead of changing it.
    void track_row() {
        if (!_tracking) return;
        const std::size_t position = _table->size() - 1;
        const Row& row = (*_table)[position];
        const std::size_t next = _next_last;
        if (next < _last->size()) {
            const Row& before = (*_last)[next];
            // Most rows are written as before, which makes them the same id.
            if (same_row(before, row)) {
                ++_next_last;
                return;
            }
            if (same_id(before, row)) {
                add_changed(position, next);
                ++_next_last;
                return;
            }
        }
        _changes.set_moved();
        if (row.is_record() && row.contains("id")) {
            const std::size_t end = std::min(_last->size(), next + removed_run);
            for (std::size_t ahead = next + 1; ahead < end; ++ahead) {
                if (!same_id((*_last)[ahead], row)) continue;
                for (std::size_t removed = next; removed < ahead; ++removed) {
                    _unmatched_last.push_back(static_cast<std::uint32_t>(removed));
                }
                compare(position, ahead);
                _next_last = ahead + 1;
                return;
            }
        }
        _unplaced.push_back(static_cast<std::uint32_t>(position));
    }

    // How far ahead among the last rows a row's id is looked for at its place.
    static constexpr std::size_t removed_run = 32;

    // Whether a row of the last ones and a new one have the same id, written
    // alike, or both none: they are one row at one place.
    static bool same_id(const Row& before, const Row& row) {
        if (!before.is_record() || !row.is_record()) return before.is_record() == row.is_record();
        return json_same_member(before, row, "id");
    }

    // The id of a row as the text it is found by: a string id as it is, an
    // id of another kind by its kind and value behind a byte that no text of
    // a parsed document holds (0xFE), so that 5 and "5" are two ids, as
    // json_same has them. Any text that is not the id's own is in `scratch`.
    // False when the row has no id to be found by.
    static bool id_text(const Row& row, std::string& scratch, std::string_view& text) {
        const json::value* id = row.is_record() ? row.if_contains("id") : nullptr;
        if (id == nullptr) return false;
        if (id->is_string()) {
            text = id->get_string();
            return true;
        }
        scratch.clear();
        scratch.push_back(static_cast<char>(0xFE));
        switch (id->kind()) {
        case json::kind::int64:
            scratch += 'i';
            scratch += std::to_string(id->get_int64());
            break;
        case json::kind::uint64:
            scratch += 'u';
            scratch += std::to_string(id->get_uint64());
            break;
        case json::kind::double_: {
            const double number = id->get_double();
            char bits[sizeof number];
            std::memcpy(bits, &number, sizeof number);
            scratch += 'd';
            scratch.append(bits, sizeof bits);
            break;
        }
        case json::kind::bool_: scratch += id->get_bool() ? "t" : "f"; break;
        case json::kind::null: scratch += 'n'; break;
        default: return false;
        }
        text = scratch;
        return true;
    }

    // The new row at `position` against the last one at `last_position`: changed when written otherwise.
    void compare(std::size_t position, std::size_t last_position) {
        if (!same_row((*_last)[last_position], (*_table)[position])) add_changed(position, last_position);
    }

    // Whether a new row is written as a last one, as json_same has it; the
    // names of two rows are compared once for each two lists of names met.
    bool same_row(const Row& before, const Row& row) {
        if (!before.is_record() || !row.is_record()) return json_same(before, row);
        const std::span<const std::string_view> names = row.names();
        const std::span<const std::string_view> last_names = before.names();
        if (names.size() != last_names.size()) return false;
        if (names.data() != _alike_names || last_names.data() != _alike_last_names) {
            if (!std::equal(names.begin(), names.end(), last_names.begin())) return false;
            _alike_names = names.data();
            _alike_last_names = last_names.data();
        }
        for (auto first = before.begin(), second = row.begin(); first != before.end(); ++first, ++second) {
            if (!json_same((*first).value(), (*second).value())) return false;
        }
        return true;
    }

    // The new row at `position`, written otherwise than the last one at
    // `last_position`, with the fields in which they differ.
    void add_changed(std::size_t position, std::size_t last_position) {
        const Row& row = (*_table)[position];
        const Row& before = (*_last)[last_position];
        _columns.clear();
        if (row.is_record() && before.is_record()) {
            for (const Row::Field field : row) {
                const json::value* was = before.if_contains(field.key());
                if (was == nullptr || !json_same(*was, field.value())) _columns.push_back(field.key());
            }
            for (const Row::Field field : before) {
                if (!row.contains(field.key())) _columns.push_back(_builder->name(field.key()));
            }
        } else {
            // A record in the place of a value that is none, or the other way round.
            for (const Row::Field field : row) _columns.push_back(field.key());
            for (const Row::Field field : before) _columns.push_back(_builder->name(field.key()));
        }
        _changes.add_changed(position, last_position, _columns);
    }

    // After the last row: the rows that stood elsewhere found again by id,
    // each as the first of its id among the last rows not found yet; what
    // is left is added or removed. The table has its changes.
    void finish_changes() {
        if (_table->size() != _last->size()) _changes.set_moved();
        for (std::size_t position = _next_last; position < _last->size(); ++position) {
            _unmatched_last.push_back(static_cast<std::uint32_t>(position));
        }
        constexpr std::uint32_t none = TextIndex::absent;
        const std::size_t candidates = _unplaced.empty() ? 0 : _unmatched_last.size();
        // The unmatched last rows by id: the first of each id is filed, each
        // is linked to the next of its id, and by the first of an id stands
        // the first of it not found yet.
        std::vector<std::string_view> ids(candidates);
        std::vector<std::uint32_t> next_of_id(candidates, none);
        std::vector<std::uint32_t> first_unfound(candidates, none);
        std::deque<std::string> texts;
        TextIndex filed(candidates);
        const auto id_at = [&ids](std::uint32_t candidate) { return ids[candidate]; };
        std::string scratch;
        for (std::uint32_t candidate = static_cast<std::uint32_t>(candidates); candidate-- > 0;) {
            std::string_view id;
            if (!id_text((*_last)[_unmatched_last[candidate]], scratch, id)) continue;
            ids[candidate] = id.data() == scratch.data() ? std::string_view(texts.emplace_back(scratch)) : id;
            const std::uint32_t first = filed.find_or_add(ids[candidate], candidate, id_at);
            if (first == candidate) {
                first_unfound[first] = candidate;
            } else {
                next_of_id[candidate] = first_unfound[first];
                first_unfound[first] = candidate;
            }
        }
        std::vector<bool> found(_unmatched_last.size(), false);
        bool out_of_order = false;
        for (const std::uint32_t position : _unplaced) {
            std::string_view id;
            const std::uint32_t first =
                candidates != 0 && id_text((*_table)[position], scratch, id) ? filed.find(id, id_at) : none;
            if (first == none || first_unfound[first] == none) {
                _changes.add_added(position);
                continue;
            }
            const std::uint32_t candidate = first_unfound[first];
            first_unfound[first] = next_of_id[candidate];
            found[candidate] = true;
            compare(position, _unmatched_last[candidate]);
            out_of_order = true;
        }
        for (std::size_t candidate = 0; candidate < _unmatched_last.size(); ++candidate) {
            if (!found[candidate]) _changes.add_removed(_unmatched_last[candidate]);
        }
        if (out_of_order) {
            _changes.set_out_of_order();
            _changes.sort_changed();
        }
        _builder->set_changes(std::move(_changes));
    }

    // Declared first, so that whatever is built in it is gone before it.
    unsigned char _scratch_buffer[4096];
    std::optional<json::monotonic_resource> _scratch_resource{std::in_place, _scratch_buffer, sizeof _scratch_buffer};
    json::storage_ptr _scratch{&*_scratch_resource};
    json::value_stack _response;
    json::value_stack _nested;
    std::shared_ptr<RowTable> _table;
    // The rows of the last read, to be given again when these are the same.
    Rows _last;
    bool _matching = false;
    std::size_t _matched = 0;
    bool _same_as_last = false;
    // Once the rows differ from the last ones: their changes, the last row
    // the next new row is compared with, the new rows not found at their
    // places, and the last rows passed over.
    bool _tracking = false;
    ChangeSet _changes;
    std::size_t _next_last = 0;
    std::vector<std::uint32_t> _unplaced;
    std::vector<std::uint32_t> _unmatched_last;
    boost::container::small_vector<std::string_view, 32> _columns;
    // Two lists of names, of a new row and of a last one, found alike.
    const std::string_view* _alike_names = nullptr;
    const std::string_view* _alike_last_names = nullptr;

    std::unique_ptr<RowTableBuilder> _builder;
    // Open levels of the response outside the rows: 1 within its top object.
    int _level = 0;
    // Open levels of the value being built below a row's field.
    int _nesting = 0;
    bool _result_next = false;
    bool _in_rows = false;
    // Whether the last "result" was a list, read into the table.
    bool _rows_last = false;
    bool _in_record = false;
    boost::container::small_vector<std::string_view, 32> _names;
    boost::container::small_vector<json::value, 32> _values;
    // Text of a key or string arriving in parts.
    std::string _pending;
    // Text of a number of the rows arriving in parts.
    std::string _number;
};

}  // namespace

struct ModelReader::Impl {
    Impl(const json::parse_options& options, Rows last) : options(options), last(std::move(last)) { begin(); }

    void begin() {
        parser.emplace(options, last);
        ec = {};
    }

    json::parse_options options;
    Rows last;
    std::optional<json::basic_parser<ModelAnswerHandler>> parser;
    json::error_code ec;
};

ModelReader::ModelReader(const json::parse_options& options, Rows last)
    : _impl(std::make_unique<Impl>(options, std::move(last))) {}

ModelReader::~ModelReader() = default;

void ModelReader::begin() {
    _impl->begin();
    _rows = nullptr;
}

void ModelReader::write(std::string_view piece) {
    if (_impl->ec || piece.empty()) return;
    const std::size_t used = _impl->parser->write_some(true, piece.data(), piece.size(), _impl->ec);
    // Whatever follows a complete response is more than it.
    if (!_impl->ec && used != piece.size()) _impl->ec = json::error::extra_data;
}

json::value ModelReader::finish(boost::system::error_code& ec) {
    if (!_impl->ec) _impl->parser->write_some(false, nullptr, 0, _impl->ec);
    ec = _impl->ec;
    if (ec) return nullptr;
    ModelAnswer read = _impl->parser->handler().release();
    _rows = std::move(read.rows);
    return std::move(read.response);
}

ModelAnswer read_model_answer(std::string_view body, const json::parse_options& options, boost::system::error_code& ec,
                              Rows last) {
    ModelReader reader(options, std::move(last));
    reader.write(body);
    ModelAnswer read;
    read.response = reader.finish(ec);
    read.rows = reader.rows();
    return read;
}

}  // namespace quarnsync
