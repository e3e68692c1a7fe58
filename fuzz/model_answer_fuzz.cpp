// Rows of a getModel answer read by the model reader into a row table. The
// input is the "result" of the answer; the reader accepts exactly the bodies
// that Boost.JSON parses, every row reads back as the parsed row (numbers
// kept as written read as their text reads, a NaN from "0e400" as a NaN),
// and the rows written back are JSON again.
//
// A second answer is then read against those rows, as a later fetch reads
// one: the text after a zero byte of the input (which no JSON holds), or the
// input again, and the rows read with the first one removed or in reverse
// order. Its rows read as a read of the same answer with none, also once
// the rows they were read against are gone; the rows the changes name
// neither changed nor added are the last ones, where the table says it
// shares them at their places.
#include "jsonrpc/client_base.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/row_table.hpp"
#include "quarnsync/server/model_reader.hpp"

#include "same_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = boost::json;

// Two rows written alike, field for field in their order.
bool same_row(const quarnsync::Row& left, const quarnsync::Row& right) {
    return left.is_record() == right.is_record() &&
           json::serialize(left.to_json()) == json::serialize(right.to_json());
}

void read_against(quarnsync::Rows last, const std::string& result, const json::parse_options& options) {
    const std::string body = R"({"result":)" + result + "}";
    boost::system::error_code plain_ec;
    const quarnsync::ModelAnswer plain = quarnsync::read_model_answer(body, options, plain_ec);
    boost::system::error_code ec;
    const quarnsync::ModelAnswer read = quarnsync::read_model_answer(body, options, ec, last);
    if (ec != plain_ec) std::abort();
    if (ec) return;
    if ((read.rows == nullptr) != (plain.rows == nullptr)) std::abort();
    if (read.rows == nullptr) return;
    const quarnsync::RowTable& rows = *read.rows;
    if (rows.size() != plain.rows->size()) std::abort();
    if (read.rows != last) {
        const quarnsync::ChangeSet* changes = rows.changes_since(*last);
        if (changes == nullptr) std::abort();
        if (rows.borrows_unchanged_from(*last)) {
            if (!changes->in_place() || rows.size() != last->size()) std::abort();
            const std::vector<bool> changed = changes->changed_rows(rows.size());
            for (std::size_t index = 0; index < rows.size(); ++index) {
                if (changed[index]) continue;
                const quarnsync::Row& row = rows[index];
                const quarnsync::Row& before = (*last)[index];
                if (row.is_record() && row.size() != 0 && &(*row.begin()).value() != &(*before.begin()).value()) {
                    std::abort();
                }
                if (!same_row(row, before)) std::abort();
            }
        }
    }
    // The rows stand on their own once the last ones are gone.
    last = nullptr;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (!same_row(rows[index], (*plain.rows)[index])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t separator = input.find('\0');
    const std::string first(input.substr(0, separator));
    const std::string second(separator == std::string_view::npos ? input : input.substr(separator + 1));
    const std::string body = R"({"result":)" + first + "}";
    const json::parse_options options = jsonrpc::JsonRpcClientBase::response_parse_options();
    json::error_code parse_ec;
    const json::value parsed = json::parse(body, parse_ec, {}, options);
    boost::system::error_code ec;
    quarnsync::ModelAnswer read = quarnsync::read_model_answer(body, options, ec);
    if (ec != parse_ec) std::abort();
    if (ec) return 0;
    // A body that parses is an object with its "result", which the input may give again.
    const json::value& result = parsed.get_object().at("result");
    if (!result.is_array()) {
        if (read.rows != nullptr || !fuzz::same_json(read.response, parsed)) std::abort();
        return 0;
    }
    if (read.rows == nullptr) std::abort();
    const json::array& expected = result.get_array();
    const quarnsync::RowTable& rows = *read.rows;
    // A number kept as written reads from its text alone, which for a long
    // mantissa may differ in the last bits from what the parse of the whole
    // body read (Boost.JSON's parse is not correctly rounded there).
    constexpr double parse_precision = 1e-12;
    if (rows.size() != expected.size()) std::abort();
    std::string written = "[";
    for (std::size_t index = 0; index < rows.size(); ++index) {
        json::value row = rows[index].to_json();
        if (index != 0) written += ',';
        quarnsync::append_json(written, row);
        quarnsync::to_parsed_numbers(row);
        if (!fuzz::same_json(row, expected[index], parse_precision)) std::abort();
        if (rows[index].is_record() != expected[index].is_object()) std::abort();
    }
    written += ']';
    // Written back, the rows are JSON again. Their values are not compared
    // once more: numbers read again from other positions of a text may
    // round differently in their last digit, in Boost.JSON's parse too.
    // (A number too large for a double is written as Boost.JSON writes
    // infinity, which it does not read back; the documents do the same.)
    json::error_code written_ec;
    const json::value again = json::parse(written, written_ec, {}, options);
    json::error_code document_ec;
    json::parse(json::serialize(result), document_ec, {}, options);
    if (!document_ec && (written_ec || !again.is_array() || again.get_array().size() != expected.size())) {
        std::abort();
    }

    std::vector<std::string> later{second};
    if (!expected.empty()) {
        later.push_back(json::serialize(json::array(expected.begin() + 1, expected.end())));
        json::array reversed(expected.begin(), expected.end());
        std::reverse(reversed.begin(), reversed.end());
        later.push_back(json::serialize(reversed));
    }
    // The last read is the only one left to hold the rows it is read against.
    quarnsync::Rows last = std::move(read.rows);
    for (std::size_t index = 0; index < later.size(); ++index) {
        read_against(index + 1 == later.size() ? std::move(last) : last, later[index], options);
    }
    return 0;
}
