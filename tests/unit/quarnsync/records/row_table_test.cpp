#include "quarnsync/records/row_table.hpp"

#include "quarnsync/records/json_values.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Each row reads back as it was parsed, fields in their order, whatever the
// rows hold: rows of other names or none, nested values, rows that are no
// records.
TEST(RowTable, RowsReadBackAsTheyWereParsed) {
    const char* texts[] = {
        R"([])",
        R"([{"id":"1","label":"Ann","class":1},{"id":"2","class":2,"label":"Staff","extra":null}])",
        R"([{"id":7,"big":18446744073709551615,"f":1.50,"s":"a text longer than fourteen characters \u00e9"}])",
        R"([{"list":[1,"two",[3.0],{"k":null}],"object":{"a":{"b":[]},"c":"x"},"empty":{}}])",
        R"(["text", 5, null, [1,2], {"id":"x"}, {}])",
        R"([{"1:a":1},{"1":1,"a":2},{"":0}])",
        // Empty and unset fields, held by the shape of the rows written alike.
        R"([{"id":"1","from":null,"on":true,"off":false},{"id":"2","from":null,"on":true,"off":false},
            {"id":"3","from":"2026","on":false,"off":true},{"from":null},{"id":"4","a":null,"a":1},{"b":1,"b":null}])",
    };
    for (const char* text : texts) {
        const json::array parsed = json::parse(text).as_array();
        const RowTable rows(parsed);
        ASSERT_EQ(rows.size(), parsed.size()) << text;
        EXPECT_EQ(json::serialize(rows.to_json()), json::serialize(parsed)) << text;
        EXPECT_TRUE(json_same(rows, RowTable(parsed))) << text;
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const json::object* record = parsed[index].if_object();
            EXPECT_EQ(rows[index].is_record(), record != nullptr) << text << " row " << index;
            if (record == nullptr) continue;
            for (const auto& field : *record) {
                const json::value* found = rows[index].if_contains(field.key());
                ASSERT_NE(found, nullptr) << text << " row " << index << " field " << field.key();
                EXPECT_EQ(*found, field.value());
            }
            EXPECT_EQ(rows[index].if_contains("missing"), nullptr);
        }
    }
}

// Nulls and flags are held once by the shape of the rows that have them at
// the same places, yet every row keeps a place of its own; rows of more ways
// of leaving fields empty than shapes are kept read back the same.
TEST(RowTable, EmptyAndUnsetFieldsTakeNoRoomInEachRow) {
    // Rows whose fields hold `value`, or values of each row's own without one.
    const auto table_of = [](const char* value, std::size_t rows) {
        json::array parsed;
        for (std::size_t index = 0; index < rows; ++index) {
            const json::value held = value != nullptr ? json::parse(value) : json::value(1000 + index);
            parsed.push_back(json::object{{"id", std::to_string(index)}, {"from", held}, {"to", held}, {"flag", held}});
        }
        return parsed;
    };
    const RowTable empty(table_of("null", 1000));
    const RowTable unset(table_of("false", 1000));
    const RowTable set(table_of(nullptr, 1000));
    EXPECT_LT(empty.memory_bytes() * 2, set.memory_bytes());
    EXPECT_LT(unset.memory_bytes() * 2, set.memory_bytes());
    for (std::size_t index = 1; index < empty.size(); ++index) {
        ASSERT_FALSE(empty[index].shares_values_with(empty[index - 1])) << index;
    }
    const RowTable all_empty(json::parse(R"([{"a":null},{"a":null},{"a":true,"b":false},{"a":true,"b":false}])").as_array());
    EXPECT_FALSE(all_empty[1].shares_values_with(all_empty[0]));
    EXPECT_FALSE(all_empty[3].shares_values_with(all_empty[2]));
    EXPECT_TRUE(empty[3].if_contains("to")->is_null());
    EXPECT_EQ(*unset[3].if_contains("flag"), false);

    // Ten fields each empty or not in every way: a thousand ways.
    json::array ways;
    for (std::size_t way = 0; way < 1024; ++way) {
        json::object row{{"id", std::to_string(way)}};
        for (std::size_t field = 0; field < 10; ++field) {
            row[fmt::format("f{}", field)] = (way >> field & 1) != 0 ? json::value(nullptr) : json::value(field);
        }
        ways.push_back(std::move(row));
    }
    const RowTable rows(ways);
    EXPECT_EQ(json::serialize(rows.to_json()), json::serialize(ways));
    for (std::size_t index = 0; index < rows.size(); ++index) {
        ASSERT_EQ(rows[index].to_object(), ways[index].as_object()) << index;
        ASSERT_EQ(*rows[index].if_contains("f9"), ways[index].at("f9")) << index;
    }
}

// A value many rows hold is kept once, and each row reads it back as it was
// written: values alike in content but not in kind (1, 1.0, "1", -0.0 and
// 0.0) stay apart, lists and objects stay each row's own.
TEST(RowTable, ValuesManyRowsHoldAreKeptOnce) {
    const char* kinds[] = {"1", "1.0", "\"1\"", "-0.0", "0.0", "18446744073709551615", "-1", "[1]", "{\"a\":1}",
                           "\"a text longer than fourteen characters\""};
    const auto table_of = [&](bool repeated) {
        json::array parsed;
        for (std::size_t index = 0; index < 3000; ++index) {
            const std::string date = fmt::format("2026-01-{:02}T00:00:00", repeated ? 1 : index % 28 + 1);
            parsed.push_back(json::object{{"id", std::to_string(index)},
                                          {"from", repeated ? json::value(date) : json::value(date + std::to_string(index))},
                                          {"kind", json::parse(kinds[index % std::size(kinds)])}});
        }
        return parsed;
    };
    const json::array parsed = table_of(true);
    const RowTable rows(parsed);
    EXPECT_EQ(json::serialize(rows.to_json()), json::serialize(parsed));
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const json::value& kind = *rows[index].if_contains("kind");
        ASSERT_EQ(kind.kind(), parsed[index].as_object().at("kind").kind()) << index;
        if (kind.is_double()) {
            EXPECT_EQ(std::signbit(kind.get_double()), index % std::size(kinds) == 3) << index;
        }
    }
    EXPECT_EQ(rows[0].if_contains("from"), rows[1].if_contains("from"));
    EXPECT_NE(rows[7].if_contains("kind"), rows[7 + std::size(kinds)].if_contains("kind")) << "a list is each row's own";
    const RowTable distinct(table_of(false));
    EXPECT_LT(rows.memory_bytes() * 3 / 2, distinct.memory_bytes());
}

// Rows of many values of their own read back at every place, past the
// chunks that grow and into those of full size, and past the point where a
// field of values never met again is no longer looked up.
TEST(RowTable, RowsOfManyValuesReadBackAtEveryPlace) {
    json::array parsed;
    for (std::size_t index = 0; index < 50'000; ++index) {
        parsed.push_back(json::object{{"id", std::to_string(index)},
                                      {"n", index},
                                      {"label", fmt::format("label {}", index)},
                                      // Met again only late: after the id's field stopped being looked up.
                                      {"owner", std::to_string(index < 20'000 ? index : index - 20'000)}});
    }
    const RowTable rows(parsed);
    ASSERT_EQ(rows.size(), parsed.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const json::object& record = parsed[index].as_object();
        for (const auto& field : record) {
            const json::value* found = rows[index].if_contains(field.key());
            ASSERT_NE(found, nullptr) << index;
            ASSERT_EQ(*found, field.value()) << index << " " << field.key();
        }
    }
}

TEST(RowTable, RowsWrittenWithTheSameNamesShareThem) {
    const RowTable rows(json::parse(R"([{"id":"1","label":"a"},{"id":"2","label":"b"},{"label":"c","id":"3"},
                                         {"id":"4","label":"d"}])")
                            .as_array());
    // Returns the address of the name's characters. Equal addresses mean shared storage, which
    // comparing the texts could not show.
    const auto first_name = [&](std::size_t index) { return (*rows[index].begin()).key().data(); };
    EXPECT_EQ(first_name(0), first_name(1));
    EXPECT_EQ(first_name(0), first_name(3)) << "a shape met again after another";
    EXPECT_NE(first_name(0), first_name(2)) << "other order, other shape";
    EXPECT_EQ((*rows[2].begin()).key(), "label");
}

// The argument is an address, not content: other[1] equals rows[1] but lies in another table. Such
// a row, like nullptr, gives the table's size, here 2, as the sign for not found.
TEST(RowTable, PositionsAreThoseOfItsOwnRowsOnly) {
    const json::array parsed = json::parse(R"([{"id":"1"},{"id":"2"}])").as_array();
    const RowTable rows(parsed);
    const RowTable other(parsed);
    EXPECT_EQ(rows.position(&rows[1]), 1u);
    EXPECT_EQ(rows.position(&other[1]), 2u);
    EXPECT_EQ(rows.position(nullptr), 2u);
}

// Rows copied from a parsed answer live in the table's own store, read
// against nothing.
TEST(RowTable, ParsedRowsAreTheTablesOwn) {
    const json::array parsed =
        json::parse(R"([{"id":"1","label":"a text longer than fourteen characters"},"free"])").as_array();
    const RowTable rows(parsed);
    const RowTable other(parsed);
    EXPECT_EQ(rows.memory_bytes(), rows.own_memory_bytes());
    EXPECT_GT(rows.memory_bytes(), 2 * sizeof(json::value));
    EXPECT_TRUE(rows.borrows_unchanged_from(rows));
    EXPECT_FALSE(rows.borrows_unchanged_from(other));
    EXPECT_NE(rows[0].names().data(), other[0].names().data());
}

// Two tables are the same only when every row is written exactly alike.
TEST(RowTable, SameOnlyWhenEveryRowIsWrittenAlike) {
    // The table ends with a bare text so that the cases can also change a row that is no record,
    // by another text, by an object in its place, or by leaving it out. The others change one
    // thing in the first row: 1 to 1.0, the order of fields, or a field added or dropped.
    const RowTable rows(json::parse(R"([{"id":"1","n":1,"x":[1]},"free"])").as_array());
    const struct {
        const char* parsed;
        bool same;
    } cases[] = {
        {R"([{"id":"1","n":1,"x":[1]},"free"])", true},
        {R"([{"id":"1","n":1.0,"x":[1]},"free"])", false},
        {R"([{"n":1,"id":"1","x":[1]},"free"])", false},
        {R"([{"id":"1","n":1,"x":[1],"y":null},"free"])", false},
        {R"([{"id":"1","n":1},"free"])", false},
        {R"([{"id":"1","n":1,"x":[1]},"other"])", false},
        {R"([{"id":"1","n":1,"x":[1]},{"free":1}])", false},
        {R"([{"id":"1","n":1,"x":[1]}])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_same(rows, RowTable(json::parse(c.parsed).as_array())), c.same) << c.parsed;
    }
}

}  // namespace
}  // namespace quarnsync
