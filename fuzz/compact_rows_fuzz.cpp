// Compact rows from a getModel answer's text. The streaming parse accepts
// exactly the arrays that Boost.JSON parses; every row reads back as the
// parsed row (a NaN, which "0e400" is to Boost.JSON, as a NaN), and the rows
// written back are JSON again.
#include "quarnsync/records/compact_rows.hpp"

#include "same_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::json::error_code ec;
    const boost::json::value parsed = boost::json::parse(text, ec);
    const bool is_array = !ec && parsed.is_array();
    try {
        const quarnsync::CompactRows rows = quarnsync::CompactRows::parse(text, "Fuzz");
        if (!is_array) std::abort();
        const boost::json::array& expected = parsed.get_array();
        if (rows.size() != expected.size()) std::abort();
        std::string written = "[";
        for (std::size_t index = 0; index < rows.size(); ++index) {
            if (!fuzz::same_json(rows.row_to_json(index), expected[index])) std::abort();
            if (index != 0) written += ',';
            rows.append_row_json(index, written);
        }
        written += ']';
        // Written back, the rows are JSON again. Their values are not compared
        // once more: numbers read again from other positions of a text may
        // round differently in their last digit, in Boost.JSON's parse too.
        // (A number too large for a double is written as Boost.JSON writes
        // infinity, which it does not read back; the documents do the same.)
        boost::json::error_code written_ec;
        const boost::json::value again = boost::json::parse(written, written_ec);
        boost::json::error_code document_ec;
        boost::json::parse(boost::json::serialize(parsed), document_ec);
        if (!document_ec && (written_ec || !again.is_array() || again.get_array().size() != expected.size())) {
            std::abort();
        }
    } catch (const std::invalid_argument&) {
        if (is_array) std::abort();
    }
    return 0;
}
