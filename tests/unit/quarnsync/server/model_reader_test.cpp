#include "quarnsync/server/model_reader.hpp"

#include "quarnsync/data_error.hpp"
#include "quarnsync/records/change_set.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;

// The rows as Boost.JSON's own parse would hold them: numbers the rows keep
// as written read as the parser reads their texts.
std::string parsed_text(const RowTable& rows) {
    json::value parsed = rows.to_json();
    to_parsed_numbers(parsed);
    return json::serialize(parsed);
}

// Whatever the body, the response and the rows read in one pass are what
// Boost.JSON's own parse gives: the rows of a list "result" in a table, the
// rest as it is.
TEST(ModelAnswer, ReadAsTheParsedResponse) {
    const char* bodies[] = {
        R"({"jsonrpc":"2.0","id":"1","result":[]})",
        R"({"jsonrpc":"2.0","id":"1","result":[{"id":"1","label":"Ann","n":-3,"big":18446744073709551615,"f":1.5,"t":true,"z":null}]})",
        R"({"id":"1","result":[{"s":"a text longer than fourteen characters \u00e9 \"q\"","list":[1,{"k":[]}],"o":{"a":{}}},{}]})",
        R"({"result":["text",5,null,[1,[2]],{"id":"x"},{"id":"y","id":"z","w":1}]})",
        R"({"result":{"not":"rows"},"id":1})",
        R"({"result":"text"})",
        R"({"id":1})",
        R"({"error":{"code":-32000,"message":"no","data":{"result":[1]}},"id":1})",
        R"({"result":[{"a":1}],"result":{"b":2}})",
        R"({"result":[{"a":1}],"result":[{"b":2}]})",
        R"({"result":{"x":1},"result":[{"b":2}]})",
        R"({"nested":{"result":[1]},"result":[{"a":[{"result":[]}]}]})",
        R"([{"result":[1]}])",
        R"("result")",
    };
    json::parse_options options;
    options.max_depth = 1000;
    for (const char* body : bodies) {
        const json::value expected = json::parse(body, {}, options);
        boost::system::error_code ec;
        const ModelAnswer read = read_model_answer(body, options, ec);
        ASSERT_FALSE(ec) << body;
        const json::value* result = expected.is_object() ? expected.get_object().if_contains("result") : nullptr;
        if (result != nullptr && result->is_array()) {
            ASSERT_NE(read.rows, nullptr) << body;
            EXPECT_EQ(parsed_text(*read.rows), json::serialize(*result)) << body;
            json::value without_rows = expected;
            without_rows.get_object()["result"] = nullptr;
            EXPECT_EQ(json::serialize(read.response), json::serialize(without_rows)) << body;
        } else {
            EXPECT_EQ(read.rows, nullptr) << body;
            EXPECT_EQ(json::serialize(read.response), json::serialize(expected)) << body;
        }
    }
}

// With the last rows at hand, rows written exactly alike come back as those
// rows; any difference, wherever it lies, gives a table of the new rows.
TEST(ModelAnswer, RowsWrittenAsTheLastOnesAreTheLastOnes) {
    const char* last_rows =
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1},"free",{"id":"2","x":[{"k":1}]},{}])";
    const auto last = std::make_shared<const RowTable>(json::parse(last_rows).as_array());
    const char* results[] = {
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1},"free",{"id":"2","x":[{"k":1}]},{}])",
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1.0},"free",{"id":"2","x":[{"k":1}]},{}])",
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1},"other",{"id":"2","x":[{"k":1}]},{}])",
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1},"free",{"id":"2","x":[{"k":2}]},{}])",
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1},"free",{"id":"2","x":[{"k":1}]},{"a":1}])",
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1},"free",{"id":"2","x":[{"k":1}]}])",
        R"([{"id":"1","label":"a text longer than fourteen characters","n":1},"free",{"id":"2","x":[{"k":1}]},{},{}])",
        R"([{"label":"a text longer than fourteen characters","id":"1","n":1},"free",{"id":"2","x":[{"k":1}]},{}])",
        R"([])",
    };
    for (const char* result : results) {
        const std::string body = std::string(R"({"id":1,"result":)") + result + "}";
        boost::system::error_code ec;
        const ModelAnswer read = read_model_answer(body, {}, ec, last);
        ASSERT_FALSE(ec) << result;
        ASSERT_NE(read.rows, nullptr) << result;
        const bool same = std::string_view(result) == last_rows;
        EXPECT_EQ(read.rows == last, same) << result;
        EXPECT_EQ(parsed_text(*read.rows), json::serialize(json::parse(result))) << result;
    }
}

// The changes against the last rows found while reading, each row found
// again by its id as written.
TEST(ModelAnswer, ChangesAgainstTheLastRows) {
    const char* last_rows =
        R"([{"id":"1","label":"Ann","n":1},{"id":"2","label":"Bob","x":[{"k":1}]},{"id":"3","label":"Cy","n":2}])";
    const auto last = std::make_shared<const RowTable>(json::parse(last_rows).as_array());
    struct Case {
        const char* rows;
        bool in_place;
        std::vector<std::size_t> added;
        std::vector<std::size_t> removed;
        // Each changed row as "position<last position:column,column".
        std::vector<std::string> changed;
    };
    const Case cases[] = {
        // Changed in one column.
        {R"([{"id":"1","label":"Ann","n":1},{"id":"2","label":"Bobby","x":[{"k":1}]},{"id":"3","label":"Cy","n":2}])",
         true, {}, {}, {"1<1:label"}},
        // A nested value changed.
        {R"([{"id":"1","label":"Ann","n":1},{"id":"2","label":"Bob","x":[{"k":2}]},{"id":"3","label":"Cy","n":2}])",
         true, {}, {}, {"1<1:x"}},
        // A number spelled otherwise is written otherwise: 1.0, 1e0, 2.00.
        {R"([{"id":"1","label":"Ann","n":1.0},{"id":"2","label":"Bob","x":[{"k":1e0}]},{"id":"3","label":"Cy","n":2.00}])",
         true, {}, {}, {"0<0:n", "1<1:x", "2<2:n"}},
        // A field more, a field less, and the fields in another order.
        {R"([{"id":"1","label":"Ann","n":1,"extra":null},{"id":"2","x":[{"k":1}]},{"label":"Cy","id":"3","n":2}])",
         true, {}, {}, {"0<0:extra", "1<1:label", "2<2:"}},
        // Added at the end.
        {R"([{"id":"1","label":"Ann","n":1},{"id":"2","label":"Bob","x":[{"k":1}]},{"id":"3","label":"Cy","n":2},{"id":"4"}])",
         false, {3}, {}, {}},
        // Added in the middle, and a row with an id met before.
        {R"([{"id":"1","label":"Ann","n":1},{"id":"9"},{"id":"2","label":"Bob","x":[{"k":1}]},{"id":"1"},{"id":"3","label":"Cy","n":2}])",
         false, {1, 3}, {}, {}},
        // Removed from the middle.
        {R"([{"id":"1","label":"Ann","n":1},{"id":"3","label":"Cy","n":2}])", false, {}, {1}, {}},
        // Removed at the end.
        {R"([{"id":"1","label":"Ann","n":1},{"id":"2","label":"Bob","x":[{"k":1}]}])", false, {}, {2}, {}},
        // Every row removed.
        {R"([])", false, {}, {0, 1, 2}, {}},
        // Reordered, nothing else.
        {R"([{"id":"3","label":"Cy","n":2},{"id":"1","label":"Ann","n":1},{"id":"2","label":"Bob","x":[{"k":1}]}])",
         false, {}, {}, {}},
        // The same id at another place, changed there; another row removed.
        {R"([{"id":"3","label":"Cyd","n":2},{"id":"1","label":"Ann","n":1}])", false, {}, {1}, {"0<2:label"}},
        // The same count, but another id at a place: one row added, one removed.
        {R"([{"id":"1","label":"Ann","n":1},{"id":"7","label":"Bob","x":[{"k":1}]},{"id":"3","label":"Cy","n":2}])",
         false, {1}, {1}, {}},
        // An id spelled otherwise is another id.
        {R"([{"id":1,"label":"Ann","n":1},{"id":"2","label":"Bob","x":[{"k":1}]},{"id":"3","label":"Cy","n":2}])",
         false, {0}, {0}, {}},
        // Reordered, with an id spelled otherwise: it is found nowhere.
        {R"([{"id":"3","label":"Cy","n":2},{"id":1,"label":"Ann","n":1},{"id":"2","label":"Bob","x":[{"k":1}]}])",
         false, {1}, {0}, {}},
        // A row that is no record in the place of one that is.
        {R"([{"id":"1","label":"Ann","n":1},"free",{"id":"3","label":"Cy","n":2}])", false, {1}, {1}, {}},
    };
    for (const Case& each : cases) {
        const std::string body = std::string(R"({"id":1,"result":)") + each.rows + "}";
        for (const std::size_t piece : {std::size_t(5), body.size()}) {
            ModelReader reader({}, last);
            for (std::size_t at = 0; at < body.size(); at += piece) {
                reader.write(std::string_view(body).substr(at, piece));
            }
            boost::system::error_code ec;
            reader.finish(ec);
            ASSERT_FALSE(ec) << each.rows;
            const Rows& rows = reader.rows();
            ASSERT_NE(rows, nullptr) << each.rows;
            ASSERT_NE(rows, last) << each.rows;
            EXPECT_EQ(parsed_text(*rows), json::serialize(json::parse(each.rows))) << each.rows;
            const ChangeSet* changes = rows->changes_since(*last);
            ASSERT_EQ(changes, &rows->changes()) << each.rows;
            EXPECT_EQ(changes->in_place(), each.in_place) << each.rows;
            EXPECT_EQ(std::vector<std::size_t>(changes->added().begin(), changes->added().end()), each.added)
                << each.rows;
            EXPECT_EQ(std::vector<std::size_t>(changes->removed().begin(), changes->removed().end()), each.removed)
                << each.rows;
            std::vector<std::string> changed;
            for (const ChangeSet::Changed& row : changes->changed()) {
                std::string text = std::to_string(row.position) + "<" + std::to_string(row.last_position) + ":";
                for (const std::string_view column : changes->columns(row)) {
                    if (text.back() != ':') text += ',';
                    text += column;
                }
                changed.push_back(text);
            }
            EXPECT_EQ(changed, each.changed) << each.rows;
            EXPECT_EQ(changes->unchanged(), each.added.empty() && each.removed.empty() && each.changed.empty())
                << each.rows;
        }
    }

    // Ids of another kind are found again by kind and value: 5 is not "5".
    {
        const auto numbered = std::make_shared<const RowTable>(
            json::parse(R"([{"id":5,"v":1},{"id":"5","v":2},{"id":5,"v":3},{"id":true}])").as_array());
        boost::system::error_code ec;
        const Rows rows =
            read_model_answer(R"({"result":[{"id":"5","v":2},{"id":true},{"id":5,"v":1}]})", {}, ec, numbered).rows;
        const ChangeSet* changes = rows->changes_since(*numbered);
        ASSERT_NE(changes, nullptr);
        EXPECT_FALSE(changes->in_place());
        EXPECT_TRUE(changes->added().empty());
        EXPECT_TRUE(changes->changed().empty());
        EXPECT_EQ(std::vector<std::size_t>(changes->removed().begin(), changes->removed().end()),
                  std::vector<std::size_t>{2});
        // Rows of one id swapped are found at their places, changed.
        const Rows swapped =
            read_model_answer(R"({"result":[{"id":5,"v":3},{"id":"5","v":2},{"id":5,"v":1},{"id":true}]})", {}, ec,
                              numbered)
                .rows;
        const ChangeSet* swaps = swapped->changes_since(*numbered);
        ASSERT_NE(swaps, nullptr);
        EXPECT_TRUE(swaps->in_place()) << "each id stands where it stood";
        ASSERT_EQ(swaps->changed().size(), 2u);
        EXPECT_EQ(swaps->changed()[0].last_position, 0u);
        EXPECT_EQ(swaps->changed()[1].last_position, 2u);
    }

    // Rows written as the last ones are those, changed in nothing.
    boost::system::error_code ec;
    const Rows same = read_model_answer(std::string(R"({"result":)") + last_rows + "}", {}, ec, last).rows;
    ASSERT_EQ(same, last);
    EXPECT_EQ(same->changes_since(*last), &ChangeSet::none());
    EXPECT_TRUE(ChangeSet::none().in_place() && ChangeSet::none().unchanged());
    // Rows are known to have changes only against the rows they were read against.
    const Rows changed = read_model_answer(R"({"result":[{"id":"1"}]})", {}, ec, last).rows;
    const Rows unrelated = read_model_answer(R"({"result":[{"id":"1"}]})", {}, ec).rows;
    const auto copy = std::make_shared<const RowTable>(json::parse(last_rows).as_array());
    EXPECT_EQ(changed->changes_since(*copy), nullptr);
    EXPECT_EQ(unrelated->changes_since(*last), nullptr);
    EXPECT_EQ(last->changes_since(*changed), nullptr);
    // Against the last rows and nothing older: a third read knows the second only.
    const Rows third = read_model_answer(R"({"result":[{"id":"1"},{"id":"2"}]})", {}, ec, changed).rows;
    ASSERT_NE(third->changes_since(*changed), nullptr);
    EXPECT_EQ(third->changes_since(*last), nullptr);
    EXPECT_EQ(std::vector<std::size_t>(third->changes_since(*changed)->added().begin(),
                                       third->changes_since(*changed)->added().end()),
              std::vector<std::size_t>{1});
}

// Many rows compared one after another, each with texts that take memory of
// their own, and the last one changed.
TEST(ModelAnswer, ManyRowsComparedAsTheyCome) {
    std::string rows = "[";
    for (int index = 0; index < 20'000; ++index) {
        if (index != 0) rows += ',';
        rows += R"({"id":")" + std::to_string(index) + R"(","label":"a text longer than fourteen characters","v":[1,{"a":"b"}]})";
    }
    const std::string body = R"({"result":)" + rows + "]}";
    boost::system::error_code ec;
    const Rows first = read_model_answer(body, {}, ec).rows;
    ASSERT_FALSE(ec);
    EXPECT_EQ(read_model_answer(body, {}, ec, first).rows, first);
    std::string changed = body;
    changed.replace(changed.rfind("fourteen"), 8, "fifteen!");
    const Rows again = read_model_answer(changed, {}, ec, first).rows;
    ASSERT_NE(again, first);
    EXPECT_EQ(parsed_text(*again), json::serialize(json::parse(changed).at("result")));
}

// Many rows, with runs of rows removed and added between rows that stay,
// short and longer than the reader looks ahead: the rest shifts, unchanged.
TEST(ModelAnswer, RowsAddedAndRemovedShiftTheRest) {
    const auto rows_text = [](int first, int end, const std::string& suffix) {
        std::string rows;
        for (int index = first; index < end; ++index) {
            if (!rows.empty()) rows += ',';
            rows += R"({"id":")" + std::to_string(index) + R"(","label":"L)" + suffix + std::to_string(index) + R"("})";
        }
        return rows;
    };
    boost::system::error_code ec;
    const Rows last = read_model_answer(R"({"result":[)" + rows_text(0, 2000, "") + "]}", {}, ec).rows;
    ASSERT_FALSE(ec);
    // The first 100 removed, 5 new ones after the 1000th, 300 removed after
    // the 1500th, and the last one changed.
    const std::string body = R"({"result":[)" + rows_text(100, 1000, "") + "," + rows_text(5000, 5005, "") + "," +
                             rows_text(1000, 1500, "") + "," + rows_text(1800, 1999, "") + "," +
                             rows_text(1999, 2000, "x") + "]}";
    const Rows rows = read_model_answer(body, {}, ec, last).rows;
    ASSERT_FALSE(ec);
    const ChangeSet* changes = rows->changes_since(*last);
    ASSERT_NE(changes, nullptr);
    EXPECT_FALSE(changes->in_place());
    std::vector<std::size_t> removed;
    for (std::size_t position = 0; position < 100; ++position) removed.push_back(position);
    for (std::size_t position = 1500; position < 1800; ++position) removed.push_back(position);
    EXPECT_EQ(std::vector<std::size_t>(changes->removed().begin(), changes->removed().end()), removed);
    EXPECT_EQ(std::vector<std::size_t>(changes->added().begin(), changes->added().end()),
              (std::vector<std::size_t>{900, 901, 902, 903, 904}));
    ASSERT_EQ(changes->changed().size(), 1u);
    EXPECT_EQ(changes->changed()[0].position, rows->size() - 1);
    EXPECT_EQ(changes->changed()[0].last_position, 1999u);
    EXPECT_EQ(std::vector<std::string_view>(changes->columns(changes->changed()[0]).begin(),
                                            changes->columns(changes->changed()[0]).end()),
              std::vector<std::string_view>{"label"});

    // Every row found again, by the place of the last row it was found as.
    const std::optional<std::vector<std::uint32_t>> before = rows->rows_before(*last);
    ASSERT_TRUE(before.has_value());
    std::vector<std::uint32_t> expected;
    for (std::uint32_t position = 100; position < 1000; ++position) expected.push_back(position);
    expected.insert(expected.end(), 5, RowTable::no_row);
    for (std::uint32_t position = 1000; position < 1500; ++position) expected.push_back(position);
    for (std::uint32_t position = 1800; position < 2000; ++position) expected.push_back(position);
    EXPECT_EQ(*before, expected);
    // Rows found again out of their order, or rows not read against `last`, give none.
    const Rows swapped = read_model_answer(R"({"result":[)" + rows_text(1, 2, "") + "," + rows_text(0, 1, "") + "," +
                                               rows_text(2, 2000, "") + "]}",
                                           {}, ec, last)
                             .rows;
    ASSERT_FALSE(ec);
    EXPECT_FALSE(swapped->rows_before(*last).has_value());
    const Rows unrelated = read_model_answer(R"({"result":[)" + rows_text(0, 2000, "") + "]}", {}, ec).rows;
    EXPECT_FALSE(unrelated->rows_before(*last).has_value());
}

// Whether a record of one table is a record of another, its very storage:
// the same list of names and the same values.
bool shares(const Row& row, const Row& other) {
    return row.is_record() && other.is_record() && row.size() != 0 && row.names().data() == other.names().data() &&
           &(*row.begin()).value() == &(*other.begin()).value();
}

Rows read_rows(const std::string& rows, const Rows& last = nullptr) {
    boost::system::error_code ec;
    Rows read = read_model_answer(R"({"id":1,"result":)" + rows + "}", {}, ec, last).rows;
    if (ec || read == nullptr) throw std::runtime_error("unreadable rows: " + rows);
    return read;
}

// Rows read against the last ones: each row written exactly like the last
// row it is matched with (in place, or after rows added or removed before
// it) is that row, shared; a row that differs, or that is found only out of
// its place, is the new table's own. Only a table in place that shares
// every row it does not name as changed says so.
TEST(ModelAnswer, RowsWrittenAsTheLastOnesTheyAreMatchedWithAreShared) {
    const std::string text = "a text longer than fourteen characters";
    const auto row = [&](int id, const std::string& label = "") {
        return R"({"id":")" + std::to_string(id) + R"(","label":")" + text + label + R"(","n":[1,{"k":2}]})";
    };
    const std::string last_rows = "[" + row(1) + "," + row(2) + "," + row(3) + "," + row(4) + "," + row(5) + "]";
    const Rows last = read_rows(last_rows);
    struct Case {
        std::string rows;
        // For each new row, the place of the last row it shares, or -1.
        std::vector<int> shared;
        bool borrows_unchanged;
    };
    const Case cases[] = {
        // One changed in place: the others are shared, the prefix and the rest.
        {"[" + row(1) + "," + row(2) + "," + row(3, "x") + "," + row(4) + "," + row(5) + "]", {0, 1, -1, 3, 4}, true},
        // The first changed, and the last.
        {"[" + row(1, "x") + "," + row(2) + "," + row(3) + "," + row(4) + "," + row(5, "x") + "]",
         {-1, 1, 2, 3, -1},
         true},
        // Every row changed.
        {"[" + row(1, "x") + "," + row(2, "x") + "," + row(3, "x") + "," + row(4, "x") + "," + row(5, "x") + "]",
         {-1, -1, -1, -1, -1},
         true},
        // Removed from the middle: the row after it is found ahead, out of
        // its place; the rest is shared.
        {"[" + row(1) + "," + row(2) + "," + row(4) + "," + row(5) + "]", {0, 1, -1, 4}, false},
        // Removed at the end.
        {"[" + row(1) + "," + row(2) + "," + row(3) + "," + row(4) + "]", {0, 1, 2, 3}, false},
        // Added at the front and in the middle: the rows after are shared.
        {"[" + row(9) + "," + row(1) + "," + row(2) + "," + row(8) + "," + row(3) + "," + row(4) + "," + row(5) + "]",
         {-1, 0, 1, -1, 2, 3, 4},
         false},
        // Two swapped: found by id, out of place.
        {"[" + row(1) + "," + row(3) + "," + row(2) + "," + row(4) + "," + row(5) + "]", {0, -1, -1, 3, 4}, false},
        // Fields in another order: changed, in no column.
        {"[" + row(1) + R"(,{"label":")" + text + R"(","id":"2","n":[1,{"k":2}]},)" + row(3) + "," + row(4) + "," +
             row(5) + "]",
         {0, -1, 2, 3, 4},
         true},
        // A name given twice reads as the last row it follows, yet is not
        // shared: the table does not claim to share every unchanged row.
        {"[" + row(1) + "," + row(2) + R"(,{"id":"3","id":"3","label":")" + text + R"(","n":[1,{"k":2}]},)" +
             row(4) + "," + row(5) + "]",
         {0, 1, -1, 3, 4},
         false},
    };
    for (const Case& each : cases) {
        const Rows rows = read_rows(each.rows, last);
        ASSERT_NE(rows, last) << each.rows;
        EXPECT_EQ(parsed_text(*rows), json::serialize(json::parse(each.rows))) << each.rows;
        ASSERT_EQ(rows->size(), each.shared.size()) << each.rows;
        for (std::size_t position = 0; position < rows->size(); ++position) {
            for (std::size_t last_position = 0; last_position < last->size(); ++last_position) {
                EXPECT_EQ(shares((*rows)[position], (*last)[last_position]),
                          each.shared[position] == static_cast<int>(last_position))
                    << each.rows << " row " << position << " against " << last_position;
            }
        }
        EXPECT_EQ(rows->borrows_unchanged_from(*last), each.borrows_unchanged) << each.rows;
        // The stores of the rows shared count once in the bytes it keeps alive.
        EXPECT_EQ(rows->memory_bytes() > rows->own_memory_bytes(),
                  std::any_of(each.shared.begin(), each.shared.end(), [](int at) { return at >= 0; }))
            << each.rows;
    }
    // Only against the rows they were read against, or themselves.
    const Rows changed = read_rows(cases[0].rows, last);
    const Rows third = read_rows("[" + row(1) + "," + row(2) + "," + row(3, "y") + "," + row(4) + "]", changed);
    EXPECT_TRUE(last->borrows_unchanged_from(*last));
    EXPECT_FALSE(last->borrows_unchanged_from(*changed));
    EXPECT_FALSE(changed->borrows_unchanged_from(*read_rows(last_rows)));
    EXPECT_FALSE(third->borrows_unchanged_from(*last)) << "against the second read only";
    EXPECT_FALSE(third->borrows_unchanged_from(*changed)) << "a row removed";
    EXPECT_TRUE(shares((*third)[0], (*last)[0])) << "shared through the second read";
    // Rows that are no records read back as they came, in any mix.
    const std::string mixed = R"([{"id":"1","x":"a text longer than fourteen characters"},"free",[1,[2]],5,{}])";
    const Rows with_others = read_rows(mixed);
    for (const char* again : {R"([{"id":"1","x":"a text longer than fourteen characters"},"other",[1,[2]],5,{}])",
                              R"([{"id":"1","x":"a text longer than fourteen characters?"},"free",[1,[2]],5,{}])",
                              R"(["free",[1,[2]],5,{}])", R"([{"id":"0"},{"id":"1","x":"a text longer than fourteen characters"},"free",[1,[2]],6,{}])"}) {
        EXPECT_EQ(parsed_text(*read_rows(again, with_others)), json::serialize(json::parse(again))) << again;
    }
}

// A table read against the last rows stays whole when they are gone, and so
// does one read against it in turn.
TEST(ModelAnswer, RowsSharedOutliveTheRowsTheyWereReadAgainst) {
    std::vector<std::string> rows;
    for (int index = 0; index < 3000; ++index) {
        rows.push_back(R"({"id":")" + std::to_string(index) + R"(","label":"a text longer than fourteen characters )" +
                       std::to_string(index) + R"(","v":[1,{"a":"b"}]})");
    }
    const auto text_of = [&rows] {
        std::string text = "[";
        for (const std::string& row : rows) text += (text.size() > 1 ? "," : "") + row;
        return text + "]";
    };
    Rows last = read_rows(text_of());
    rows[1500] = R"({"id":"1500","label":"changed"})";
    Rows second = read_rows(text_of(), last);
    const std::string second_text = text_of();
    ASSERT_TRUE(second->borrows_unchanged_from(*last));
    last = nullptr;
    EXPECT_EQ(parsed_text(*second), json::serialize(json::parse(second_text)));
    rows.erase(rows.begin() + 10);
    const Rows third = read_rows(text_of(), second);
    second = nullptr;
    EXPECT_EQ(parsed_text(*third), json::serialize(json::parse(text_of())));
}

// Over many generations, each read against the one before with a few rows
// changed, or many, a table keeps alive not much more than a table of its
// rows alone: the stores it shares hold at most about a quarter more rows,
// and there are a few of them; past that it is written whole into its own.
TEST(ModelAnswer, RowsSharedOverManyGenerationsStayBounded) {
    constexpr int count = 2000;
    std::mt19937 random(11);
    for (const int changes_per_generation : {3, count / 5}) {
        std::vector<std::string> rows;
        for (int index = 0; index < count; ++index) {
            rows.push_back(R"({"id":")" + std::to_string(index) +
                           R"(","label":"a text longer than fourteen characters","v":0})");
        }
        const auto text_of = [&rows] {
            std::string text = "[";
            for (const std::string& row : rows) text += (text.size() > 1 ? "," : "") + row;
            return text + "]";
        };
        // What a store of a few rows costs however few they are.
        const std::size_t small_store = read_rows("[" + rows[0] + "," + rows[1] + "]")->memory_bytes();
        Rows last = read_rows(text_of());
        int sharing = 0;
        int written_whole = 0;
        for (int generation = 1; generation <= 100; ++generation) {
            for (int change = 0; change < changes_per_generation; ++change) {
                const int index = static_cast<int>(random() % count);
                rows[static_cast<std::size_t>(index)] = R"({"id":")" + std::to_string(index) +
                                                        R"(","label":"a text longer than fourteen characters","v":)" +
                                                        std::to_string(generation) + "}";
            }
            const std::string text = text_of();
            const Rows read = read_rows(text, last);
            ASSERT_NE(read, last);
            ASSERT_TRUE(read->changes_since(*last)->in_place());
            (read->borrows_unchanged_from(*last) ? sharing : written_whole) += 1;
            const std::size_t plain = read_rows(text)->memory_bytes();
            ASSERT_LE(read->memory_bytes(), plain + plain / 4 + 8 * small_store)
                << changes_per_generation << " changes, generation " << generation;
            if (generation % 25 == 0) {
                ASSERT_EQ(parsed_text(*read), json::serialize(json::parse(text)));
            }
            last = read;
        }
        EXPECT_GE(sharing, 40) << changes_per_generation << " changes";
        EXPECT_GT(written_whole, 5) << changes_per_generation << " changes";
    }
}

// Random edits of rows with ids of their own: the changes name exactly the
// rows whose id is new, whose id is gone, and whose bytes differ under the
// same id, with the fields that differ.
TEST(ModelAnswer, ChangesOfRandomEditsAreThoseFoundById) {
    std::mt19937 random(7);
    const auto below = [&random](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
    std::size_t next_id = 0;
    const auto new_row = [&] {
        json::object row;
        // Ids of two kinds, which are never each other.
        if (below(4) == 0) {
            row["id"] = static_cast<std::int64_t>(next_id++);
        } else {
            row["id"] = std::to_string(next_id++);
        }
        if (below(4) != 0) row["label"] = "L" + std::to_string(below(3));
        if (below(3) != 0) row["n"] = below(2) == 0 ? json::value(1) : json::value(1.5);
        if (below(5) == 0) row["x"] = json::array{json::object{{"k", below(2)}}};
        return row;
    };
    for (int trial = 0; trial < 300; ++trial) {
        json::array before;
        for (std::size_t count = below(40); count > 0; --count) before.push_back(new_row());
        json::array after = before;
        for (std::size_t edits = below(6); edits > 0; --edits) {
            const std::size_t kind = below(5);
            if (kind == 0) {
                after.insert(after.begin() + static_cast<std::ptrdiff_t>(below(after.size() + 1)), new_row());
            } else if (after.empty()) {
                continue;
            } else if (kind == 1) {
                after.erase(after.begin() + static_cast<std::ptrdiff_t>(below(after.size())));
            } else if (kind == 2) {
                // Moved elsewhere.
                const std::size_t from = below(after.size());
                json::value moved = after[from];
                after.erase(after.begin() + static_cast<std::ptrdiff_t>(from));
                after.insert(after.begin() + static_cast<std::ptrdiff_t>(below(after.size() + 1)), moved);
            } else {
                // A field changed, added or removed, or the fields reordered, under the same id.
                json::object& row = after[below(after.size())].as_object();
                const char* fields[] = {"label", "n", "x"};
                const char* field = fields[below(3)];
                if (kind == 3 && below(3) == 0) {
                    json::object reordered;
                    for (auto member = row.end(); member != row.begin();) {
                        --member;
                        reordered[member->key()] = member->value();
                    }
                    row = reordered;
                } else if (row.contains(field) && below(2) == 0) {
                    row.erase(field);
                } else {
                    row[field] = "E" + std::to_string(below(3));
                }
            }
        }
        // Both read as answers, so that numbers are written alike in both.
        boost::system::error_code ec;
        const Rows last = read_model_answer(R"({"result":)" + json::serialize(before) + "}", {}, ec).rows;
        ASSERT_FALSE(ec);
        before = json::parse(json::serialize(before)).as_array();
        after = json::parse(json::serialize(after)).as_array();
        const std::string body = R"({"result":)" + json::serialize(after) + "}";
        const Rows rows = read_model_answer(body, {}, ec, last).rows;
        ASSERT_FALSE(ec);
        const ChangeSet* changes = rows->changes_since(*last);
        ASSERT_NE(changes, nullptr);
        const std::string label = "trial " + std::to_string(trial) + ": " + json::serialize(before) + " to " +
                                  json::serialize(after);

        // What the ids say.
        const auto same_id = [](const json::value& left, const json::value& right) {
            return json_same(left.at("id"), right.at("id"));
        };
        std::vector<std::size_t> added;
        std::vector<std::string> changed;
        std::vector<bool> found(before.size(), false);
        for (std::size_t position = 0; position < after.size(); ++position) {
            std::size_t was = 0;
            while (was < before.size() && !same_id(before[was], after[position])) ++was;
            if (was == before.size()) {
                added.push_back(position);
                continue;
            }
            found[was] = true;
            const json::object& now = after[position].as_object();
            const json::object& then = before[was].as_object();
            if (json_same(now, then)) continue;
            std::string text = std::to_string(position) + "<" + std::to_string(was) + ":";
            const auto add = [&text](std::string_view column) {
                if (text.back() != ':') text += ',';
                text += column;
            };
            for (const auto& field : now) {
                if (!then.contains(field.key()) || !json_same(then.at(field.key()), field.value())) add(field.key());
            }
            for (const auto& field : then) {
                if (!now.contains(field.key())) add(field.key());
            }
            changed.push_back(text);
        }
        std::vector<std::size_t> removed;
        for (std::size_t was = 0; was < before.size(); ++was) {
            if (!found[was]) removed.push_back(was);
        }
        bool in_place = before.size() == after.size();
        for (std::size_t position = 0; in_place && position < after.size(); ++position) {
            in_place = same_id(before[position], after[position]);
        }

        EXPECT_EQ(changes->in_place(), in_place) << label;
        EXPECT_EQ(std::vector<std::size_t>(changes->added().begin(), changes->added().end()), added) << label;
        EXPECT_EQ(std::vector<std::size_t>(changes->removed().begin(), changes->removed().end()), removed) << label;
        std::vector<std::string> found_changed;
        for (const ChangeSet::Changed& row : changes->changed()) {
            std::string text = std::to_string(row.position) + "<" + std::to_string(row.last_position) + ":";
            for (const std::string_view column : changes->columns(row)) {
                if (text.back() != ':') text += ',';
                text += column;
            }
            found_changed.push_back(text);
        }
        EXPECT_EQ(found_changed, changed) << label;
        if (HasFailure()) return;
    }
}

// A body read in pieces as they arrive, of whatever sizes, reads as the
// body read at once; a new beginning forgets what came before it.
TEST(ModelAnswer, BodyInPiecesReadsAsTheWholeBody) {
    const std::string rows_body =
        R"({"jsonrpc":"2.0","result":[{"id":"1","label":"a text \u00e9 longer than fourteen","n":-1.5e3,)"
        R"("big":123456789012345678901234567890,"zero":0e400,"far":[1e400,{"near":1e-400}]},)"
        R"("free",{"id":"2","x":[{"k":18446744073709551615}]}],"id":7} )";
    const auto last = std::make_shared<const RowTable>(json::parse(R"([{"id":"1"}])").as_array());
    for (const std::string& body : {rows_body, std::string(R"({"error":{"code":1,"message":"m"},"id":1})"),
                                    std::string(R"({"result":[{"a":1}]} x)"), std::string(R"({"result":[{"a":)")}) {
        boost::system::error_code whole_ec;
        const ModelAnswer whole = read_model_answer(body, {}, whole_ec, last);
        for (const std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(17), body.size()}) {
            ModelReader reader({}, last);
            reader.write("{\"abandoned\":");
            reader.begin();
            for (std::size_t at = 0; at < body.size(); at += piece) {
                reader.write(std::string_view(body).substr(at, piece));
            }
            boost::system::error_code ec;
            const ModelAnswer read{reader.finish(ec), reader.rows()};
            EXPECT_EQ(ec, whole_ec) << body << " in pieces of " << piece;
            if (ec) continue;
            EXPECT_EQ(json::serialize(read.response), json::serialize(whole.response)) << body;
            ASSERT_EQ(read.rows == nullptr, whole.rows == nullptr) << body;
            if (read.rows) {
                EXPECT_EQ(json_text(read.rows->to_json()), json_text(whole.rows->to_json()));
            }
        }
    }
}

TEST(ModelAnswer, BodiesThatAreNoJsonFailAsTheParseFails) {
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string rows_too_deep = R"({"result":[{"a":)" + deep + "}]}";
    for (const std::string& body : {std::string(R"({"result":[{"a":1})"), std::string(R"({"result":[]} x)"),
                                    std::string(""), std::string(R"({"result":[{"a":1,}]})"), rows_too_deep}) {
        json::parse_options options;
        options.max_depth = 32;
        boost::system::error_code expected;
        json::parse(body, expected, {}, options);
        boost::system::error_code ec;
        read_model_answer(body, options, ec);
        EXPECT_TRUE(ec) << body;
        EXPECT_EQ(ec, expected) << body;
    }
}

// The rows of `result` read as the rows of an answer.
Rows rows_of(std::string_view result) {
    boost::system::error_code ec;
    ModelAnswer read = read_model_answer(std::string(R"({"id":1,"result":)") + std::string(result) + "}", {}, ec);
    if (ec || read.rows == nullptr) throw std::invalid_argument("no rows: " + std::string(result));
    return std::move(read.rows);
}

// Each row reads back as Boost.JSON parses it, and writes back as it was
// written (numbers keep their text).
TEST(ModelRows, RowsReadAndWriteBackAsTheyCame) {
    const char* texts[] = {
        R"([])",
        R"([{"id":"1","label":"Ann","class":1},{"id":"2","class":2,"label":"Staff","extra":null}])",
        R"([{"id":7,"n":-3,"big":18446744073709551615,"huge":123456789012345678901234567890,"f":1.50,"e":1e3}])",
        R"([{"min":-9223372036854775808,"zero":-0,"max":9223372036854775807,"over":9223372036854775808}])",
        R"([{"s":"line\nbreak \"quoted\" \\ \u00e9 \ud83d\ude00 \u0001","t":true,"u":false}])",
        R"([{"list":[1,"two",[3.0],{"k":null}],"object":{"a":{"b":[]},"c":"x"},"empty":{}}])",
        R"([{"a":1,"a":2}])",
        R"(["text", 5, null, [1,2], {"id":"x"}])",
        R"([{}, {"id":"only"}])",
        R"([[{}],[{"a":[{"b":{}}]}],{"c":[[],{}]}])",
    };
    for (const char* text : texts) {
        const Rows rows = rows_of(text);
        const json::array expected = json::parse(text).as_array();
        ASSERT_EQ(rows->size(), expected.size()) << text;
        std::string written = "[";
        for (std::size_t index = 0; index < rows->size(); ++index) {
            json::value row = (*rows)[index].to_json();
            if (index != 0) written += ',';
            append_json(written, row);
            to_parsed_numbers(row);
            EXPECT_EQ(row, expected[index]) << text << " row " << index;
        }
        written += ']';
        EXPECT_EQ(json::parse(written), json::parse(text)) << written;
    }
}

TEST(ModelRows, NumbersKeepTheirTextAndFieldsAreFoundByName) {
    const Rows rows = rows_of(R"([{"id":"1","big":123456789012345678901234567890,"f":1.50},{"f":2}])");
    const auto key = [&](std::size_t row, std::size_t field) {
        auto at = (*rows)[row].begin();
        std::advance(at, field);
        return (*at).key();
    };
    EXPECT_EQ(key(0, 2).data(), key(1, 0).data()) << "each column name once, whatever the shape";
    EXPECT_EQ(json_text((*rows)[0].to_json()), R"({"id":"1","big":123456789012345678901234567890,"f":1.50})");
    const json::value* f = (*rows)[1].if_contains("f");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->is_int64());
    EXPECT_EQ(f->get_int64(), 2);
    EXPECT_EQ(sizeof(Row), 2 * sizeof(void*)) << "a row is its names and its values";
    EXPECT_EQ((*rows)[1].if_contains("id"), nullptr);
}

// An answer whose "result" is no JSON fails as the parse fails; one that is
// JSON but no list of rows fails the check the server's rows go through,
// naming the model.
TEST(ModelRows, TextThatIsNoArrayOfRowsFailsNamingTheModel) {
    for (const char* text : {"", "{}", "5", "[1,", "[] []", R"({"id":"1"})"}) {
        const std::string body = std::string(R"({"id":1,"result":)") + text + "}";
        boost::system::error_code expected;
        const json::value parsed = json::parse(body, expected);
        boost::system::error_code ec;
        const ModelAnswer read = read_model_answer(body, {}, ec);
        EXPECT_EQ(ec, expected) << text;
        if (ec) continue;
        EXPECT_EQ(read.rows, nullptr) << text;
        try {
            as_rows(parsed.at("result"), "Rights");
            ADD_FAILURE() << "accepted: " << text;
        } catch (const DataError& failure) {
            EXPECT_EQ(failure.model(), "Rights") << failure.what();
            EXPECT_EQ(std::string(failure.what()).rfind("Rights", 0), 0u) << failure.what();
            EXPECT_NE(std::string(failure.what()).find("result is not a list of records"), std::string::npos)
                << failure.what();
        }
    }
}

}  // namespace
}  // namespace quarnsync
