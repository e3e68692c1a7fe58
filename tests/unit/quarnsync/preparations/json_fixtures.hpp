#pragma once

#include "quarnsync/records/records.hpp"
#include "quarnsync/records/row_table.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/error_code.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync::testing_fixtures {

// The rows of a model answer, kept as the pipeline keeps them.
inline RowTable rows(std::string_view text) { return RowTable(boost::json::parse(text).as_array()); }
inline RowTable rows(const boost::json::array& parsed) { return RowTable(parsed); }
// Rows shared, as a model stream passes them on.
inline Rows shared_rows(std::string_view text) {
    return std::make_shared<const RowTable>(boost::json::parse(text).as_array());
}
inline Rows shared_rows(const boost::json::array& parsed) { return std::make_shared<const RowTable>(parsed); }
// The rows of an answer whose result is `rows_text`, read against `last` as a
// model stream reads them; `ec` tells a failed read.
inline Rows read_against(std::string_view rows_text, Rows last, boost::system::error_code& ec) {
    return read_model_answer(std::string(R"({"result":)") + std::string(rows_text) + "}", {}, ec, std::move(last)).rows;
}
inline boost::json::object object(std::string_view text) { return boost::json::parse(text).as_object(); }

// JSON text with members in their order, so that comparing it checks order as well as content.
inline std::string ordered(const boost::json::value& value) { return boost::json::serialize(value); }
inline std::string ordered(const char* text) { return boost::json::serialize(boost::json::parse(text)); }

inline std::vector<std::string> keys(const boost::json::object& map) {
    std::vector<std::string> names;
    for (const auto& entry : map) {
        names.emplace_back(entry.key());
    }
    return names;
}

// Runs `prepare` and returns the failure's text; fails the test when nothing fails.
template <typename Error, typename Prepare>
std::string failure_text(Prepare&& prepare) {
    try {
        prepare();
    } catch (const Error& failure) {
        return failure.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

}  // namespace quarnsync::testing_fixtures
