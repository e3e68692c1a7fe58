/*
 * Compares json_equal with the equality operator of Boost.JSON over pairs of values, taking the
 * library's answer as the expected one, so no case states whether its pair is equal.
 */
#include "quarnsync/json_equal.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace quarnsync {
namespace {

namespace json = boost::json;

struct EqualCase {
    json::value left;
    json::value right;
};

class JsonEqual : public testing::TestWithParam<EqualCase> {};

// Every case is checked against boost::json's own ==, in both directions.
TEST_P(JsonEqual, AgreesWithBoostJsonEquality) {
    const auto& [left, right] = GetParam();
    // Both orders are checked because the two sides may hold different kinds, and a comparison
    // that branches on the left kind could answer differently when swapped.
    EXPECT_EQ(json_equal(left, right), left == right) << json::serialize(left) << " vs " << json::serialize(right);
    EXPECT_EQ(json_equal(right, left), right == left) << json::serialize(right) << " vs " << json::serialize(left);
}

json::value parsed(std::string_view text) { return json::parse(text); }

// The pairs cover reordered keys, a missing or renamed key, array order, and values of different
// kinds. The int64 -1 and the largest uint64 have the same 64 bits, so a comparison by plain cast
// would wrongly call them equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEqual,
    testing::Values(
        EqualCase{parsed(R"({"a":1,"b":[1,{"c":null}]})"), parsed(R"({"b":[1,{"c":null}],"a":1})")},
        EqualCase{parsed(R"({"a":1,"b":[1,{"c":null}]})"), parsed(R"({"a":1,"b":[1,{"c":false}]})")},
        EqualCase{parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})")},
        EqualCase{parsed(R"({"a":1,"b":2})"), parsed(R"({"a":1,"c":2})")},
        EqualCase{parsed("[1,2]"), parsed("[2,1]")},
        EqualCase{parsed("1"), parsed("1.0")},
        EqualCase{json::value(std::int64_t{5}), json::value(std::uint64_t{5})},
        EqualCase{json::value(std::int64_t{-1}), json::value(std::uint64_t{18446744073709551615ULL})},
        EqualCase{parsed(R"("1")"), parsed("1")},
        EqualCase{parsed("true"), parsed("1")},
        EqualCase{parsed("null"), parsed("{}")},
        EqualCase{parsed("{}"), parsed("[]")},
        EqualCase{parsed(R"({"x":{"y":{"z":"deep"}}})"), parsed(R"({"x":{"y":{"z":"deep"}}})")}));

}  // namespace
}  // namespace quarnsync
