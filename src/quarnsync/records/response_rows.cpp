/*
 * Reads a body that is already whole in memory: one write, then `finish`, which sets `ec` and
 * gives an empty result on failure.
 */
#include "quarnsync/records/response_rows.hpp"

#include "quarnsync/records/response_rows_reader.hpp"

#include <utility>

namespace quarnsync {

ResponseRows read_response_rows(std::string_view body, const boost::json::parse_options& options,
                                boost::system::error_code& ec, Rows last) {
    ResponseRowsReader reader(options, std::move(last));
    reader.write(body);
    return reader.finish(ec);
}

}  // namespace quarnsync
