/*
 * Holds the content digest to the same equality as json_content_equal, using pairs of JSON texts.
 * Separate tests cover the digest of one object entry, which includes the key, and the digest of a
 * set of digests, which ignores order but counts repeats. Together they pin down how a digest may
 * be built from parts without confusing different content.
 */
#include "quarnsync/delivery/content_digest.hpp"

#include "quarnsync/records/json_values.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quarnsync {
namespace {

namespace json = boost::json;

struct Pair {
    const char* left;
    const char* right;
    bool equal;
};

// The digest keeps the equality of JSON content exactly: every pair that the
// comparison calls equal has one digest, every other pair two.
TEST(ContentDigest, EqualDigestsExactlyForEqualContent) {
    // The large numbers probe the limits of conversion. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold; rounded to one it would become 9007199254740992 and match wrongly.
    // 18446744073709551615 is 2^64 - 1, while 1.8446744073709552e19 is 2^64. The former is also
    // what -1 becomes when cast to an unsigned 64-bit integer.
    const Pair pairs[] = {
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        {"1", "1.0", true},
        {"1", "1e0", true},
        {"-0.0", "0", true},
        {"1.5", "1.50", true},
        {"0.1", "0.1000000000000000055511151231257827", true},
        {"9007199254740992", "9007199254740992.0", true},
        {"-9223372036854775808", "-9.223372036854775808e18", true},
        {"18446744073709551615", "18446744073709551615", true},
        {R"([1,2])", R"([1.0,2.0])", true},
        {R"({"x":{"b":1,"a":[{"d":1,"c":2}]}})", R"({"x":{"a":[{"c":2.0,"d":1}],"b":1.0}})", true},
        {R"({"é":"\u00e9"})", R"({"\u00e9":"é"})", true},
        {"{}", "{}", true},
        {"0", "false", false},
        {"1", "true", false},
        {"1", "1.5", false},
        {"18446744073709551615", "1.8446744073709552e19", false},
        {"9007199254740993", "9007199254740992.0", false},
        {"-1", "18446744073709551615", false},
        {R"("1")", "1", false},
        {R"("")", "null", false},
        {"null", "{}", false},
        {"[]", "{}", false},
        {R"([1,2])", R"([2,1])", false},
        {R"({"a":[]})", R"({"a":{}})", false},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {R"({"ab":"c"})", R"({"a":"bc"})", false},
        {R"(["ab","c"])", R"(["a","bc"])", false},
        {"[[]]", "[]", false},
        {"[[1],2]", "[[1,2]]", false},
        {R"({"a":{"b":1}})", R"({"a":{"b":1},"b":{}})", false},
    };
    for (const Pair& pair : pairs) {
        const json::value left = json::parse(pair.left);
        const json::value right = json::parse(pair.right);
        // The comparison is the yardstick, so the test stops if it disagrees with the table; a
        // digest mismatch lets the remaining pairs run.
        ASSERT_EQ(json_content_equal(left, right), pair.equal) << pair.left << " / " << pair.right;
        EXPECT_EQ(ContentDigest::of(left) == ContentDigest::of(right), pair.equal)
            << pair.left << " / " << pair.right;
    }
}

TEST(ContentDigest, EntryDigestCoversKeyAndRecordAlike) {
    // Key "r2" holds the very record of "r1", inner id included, so only the key can set their
    // digests apart.
    const json::object records = json::parse(R"({
        "r1":{"id":"r1","label":"Ann","n":1},
        "r2":{"id":"r1","label":"Ann","n":1}})").as_object();
    const json::object reordered = json::parse(R"({"r1":{"n":1.0,"label":"Ann","id":"r1"}})").as_object();
    const auto digest = [](const json::object& object, const char* key) {
        // The key must exist: find returns end() otherwise, which may not be dereferenced.
        return ContentDigest::of_entry(&*object.find(key));
    };
    EXPECT_EQ(digest(records, "r1"), digest(reordered, "r1"));
    EXPECT_NE(digest(records, "r1"), digest(records, "r2")) << "the same record under another key";
}

TEST(ContentDigest, SetDigestDoesNotDependOnOrderButOnEveryElement) {
    const ContentDigest a = ContentDigest::of(json::value("a"));
    const ContentDigest b = ContentDigest::of(json::value("b"));
    const ContentDigest c = ContentDigest::of(json::value("c"));
    EXPECT_EQ(ContentDigest::of_set({a, b, c}), ContentDigest::of_set({c, a, b}));
    EXPECT_NE(ContentDigest::of_set({a, b}), ContentDigest::of_set({a, c}));
    EXPECT_NE(ContentDigest::of_set({a, b}), ContentDigest::of_set({a}));
    EXPECT_NE(ContentDigest::of_set({a, a}), ContentDigest::of_set({a})) << "repeats count";
    EXPECT_NE(ContentDigest::of_set({}), ContentDigest::of_set({a}));
    // A set of one element must not pass for the element itself.
    EXPECT_NE(ContentDigest::of_set({a}), a);
    // 64 hexadecimal digits stand for 32 bytes.
    EXPECT_EQ(ContentDigest::of_set({a}).hex().size(), 64u);
}

}  // namespace
}  // namespace quarnsync
