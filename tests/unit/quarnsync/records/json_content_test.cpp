#include "quarnsync/records/json_content.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Values that are the same as written, and values that are equal as content
// but written differently: a refetched model is only taken for the previous
// one when every later step would read it exactly alike.
TEST(JsonSame, SameExactlyWhenWrittenAlike) {
    struct Pair {
        const char* left;
        const char* right;
        bool same;
    };
    const std::vector<Pair> pairs = {
        {R"([{"id": "1", "label": "a"}])", R"([{"id": "1", "label": "a"}])", true},
        {R"([{"id": "1", "label": "a"}])", R"([{"label": "a", "id": "1"}])", false},
        {R"([{"id": "1", "label": "a"}])", R"([{"id": "1", "label": "b"}])", false},
        {R"([{"id": "1"}, {"id": "2"}])", R"([{"id": "2"}, {"id": "1"}])", false},
        {R"([{"id": "1"}])", R"([{"id": "1"}, {"id": "1"}])", false},
        {R"([{"n": 1}])", R"([{"n": 1.0}])", false},
        {R"([{"n": 1.0}])", R"([{"n": 1.00}])", true},
        {R"([{"n": 0.0}])", R"([{"n": -0.0}])", false},
        {R"([{"n": 18446744073709551615}])", R"([{"n": 18446744073709551615}])", true},
        {R"([{"n": 9223372036854775807}])", R"([{"n": 9223372036854775807.0}])", false},
        {R"([{"n": 0}])", R"([{"n": false}])", false},
        {R"([{"n": null}])", R"([{}])", false},
        {R"([{"n": [1, {"a": "b", "c": 2}]}])", R"([{"n": [1, {"a": "b", "c": 2}]}])", true},
        {R"([{"n": [1, {"a": "b", "c": 2}]}])", R"([{"n": [1, {"c": 2, "a": "b"}]}])", false},
        {R"([{"s": "\u00e9"}])", R"([{"s": "é"}])", true},
        {R"([])", R"([])", true},
    };
    for (const Pair& pair : pairs) {
        const json::value left = json::parse(pair.left);
        const json::value right = json::parse(pair.right);
        EXPECT_EQ(json_same(left.as_array(), right.as_array()), pair.same) << pair.left << " / " << pair.right;
        EXPECT_EQ(json_same(right, left), pair.same) << pair.right << " / " << pair.left;
    }
}

}  // namespace
}  // namespace quarnsync
