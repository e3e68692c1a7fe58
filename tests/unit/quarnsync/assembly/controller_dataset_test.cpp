#include "quarnsync/assembly/controller_dataset.hpp"

#include "quarnsync/delivery/change_detection.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quarnsync {
namespace {

namespace json = boost::json;

// A dataset given as JSON with every member empty but those of `members`.
ControllerDataset dataset(const char* members) {
    json::object object;
    for (const std::string_view name : ControllerDataset::MEMBERS) object[name] = json::object();
    const json::value given = json::parse(members);
    for (const auto& [name, records] : given.as_object()) object[name] = records;
    return ControllerDataset(std::move(object));
}

struct Pair {
    const char* why;
    ControllerDataset left;
    ControllerDataset right;
    bool equal;
};

// Digests of whole datasets agree with their comparison: entries and fields
// in any order, numbers by value, lists in order, and the empty object (no
// dataset confirmed) unlike any dataset.
TEST(ControllerDataset, DigestsAreEqualExactlyWhenContentIs) {
    const char* users = R"({"users":{"7":{"id":"7","label":"Ann"},"8":{"id":"8","label":"Bob"}}})";
    const Pair pairs[] = {
        {"the same", dataset(users), dataset(users), true},
        {"entries in another order", dataset(users),
         dataset(R"({"users":{"8":{"label":"Bob","id":"8"},"7":{"id":"7","label":"Ann"}}})"), true},
        {"only the members that hold records", dataset(users),
         ControllerDataset(json::parse(R"({"users":{"7":{"id":"7","label":"Ann"},"8":{"id":"8","label":"Bob"}}})").as_object()),
         false},
        {"a number as 1.0", dataset(R"({"codes":{"c":{"id":"c","n":1}}})"),
         dataset(R"({"codes":{"c":{"id":"c","n":1.0}}})"), true},
        {"a list in another order", dataset(R"({"groups":{"A":{"id":"A","userIds":["7","8"]}}})"),
         dataset(R"({"groups":{"A":{"id":"A","userIds":["8","7"]}}})"), false},
        {"an entry more", dataset(users), dataset(R"({"users":{"7":{"id":"7","label":"Ann"}}})"), false},
        {"a record under another key", dataset(R"({"users":{"7":{"id":"7"}}})"),
         dataset(R"({"users":{"9":{"id":"7"}}})"), false},
        {"the same entries in another member", dataset(users),
         dataset(R"({"groups":{"7":{"id":"7","label":"Ann"},"8":{"id":"8","label":"Bob"}}})"), false},
        {"the empty object", ControllerDataset(), dataset("{}"), false},
        {"both empty objects", ControllerDataset(), ControllerDataset(), true},
        {"JSON without the dataset form", ControllerDataset(json::parse(R"({"a":{"b":1}})").as_object()),
         ControllerDataset(json::parse(R"({"a":{"b":1.0}})").as_object()), true},
    };
    for (const Pair& pair : pairs) {
        ASSERT_EQ(content_equal(pair.left, pair.right), pair.equal) << pair.why;
        EXPECT_EQ(dataset_digest(pair.left) == dataset_digest(pair.right), pair.equal) << pair.why;
    }
}

}  // namespace
}  // namespace quarnsync
