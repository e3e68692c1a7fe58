// Rows of a getModel answer read by the model reader into a row table. The
// input is the "result" of the answer; the reader accepts exactly the bodies
// that Boost.JSON parses, every row reads back as the parsed row (numbers
// kept as written read as their text reads, a NaN from "0e400" as a NaN),
// and the rows written back are JSON again.
#include "jsonrpc/client_base.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/row_table.hpp"
#include "quarnsync/server/model_reader.hpp"

#include "same_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = boost::json;
    const std::string body =
        R"({"result":)" + std::string(reinterpret_cast<const char*>(data), size) + "}";
    const json::parse_options options = jsonrpc::JsonRpcClientBase::response_parse_options();
    json::error_code parse_ec;
    const json::value parsed = json::parse(body, parse_ec, {}, options);
    boost::system::error_code ec;
    const quarnsync::ModelAnswer read = quarnsync::read_model_answer(body, options, ec);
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
    return 0;
}
