#include "quarnsync/assembly/controller_dataset.hpp"

#include "quarnsync/delivery/change_detection.hpp"
#include "support/assembled_site.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarnsync {
namespace {

namespace json = boost::json;
using testing_support::assembled_dataset;

// Controller 1 with its reader 3, on which Ann (7) and Bob (8) hold a right
// each; Ann owns the code "c".
constexpr const char* base_models = R"({
    "AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
    "AuthorizationPoints": [{"id": "3", "label": "Reader", "accessPointId": "1"}],
    "UsersGroups": [{"id": "7", "class": 1, "label": "Ann"}, {"id": "8", "class": 1, "label": "Bob"}],
    "Rights": [{"id": "r7", "userId": "7", "authorizationPointId": "3", "timeProfileId": "0"},
               {"id": "r8", "userId": "8", "authorizationPointId": "3", "timeProfileId": "0"}],
    "Codes": [{"id": "c", "userId": "7", "code": "1234", "n": 1}]})";

// The dataset of the site whose models are the base ones, each model that
// `models` names (JSON text) given those rows instead.
ControllerDataset dataset(std::string_view models = "{}") {
    json::object site_models = json::parse(base_models).as_object();
    const json::value changed = json::parse(models);
    for (const auto& [model, rows] : changed.as_object()) site_models[model] = rows;
    return assembled_dataset(json::object{{"models", std::move(site_models)}});
}

// The dataset of the site where the group Staff (9), whose members the
// relations `relations` (JSON text) give, holds the one right.
ControllerDataset staff(const std::string& relations) {
    return dataset(R"({"UsersGroups": [{"id": "7", "class": 1, "label": "Ann"}, {"id": "8", "class": 1, "label": "Bob"},
                                       {"id": "9", "class": 2, "label": "Staff"}],
                      "Rights": [{"id": "r9", "userId": "9", "authorizationPointId": "3", "timeProfileId": "0"}],
                      "UserGroupRelations": )" + relations + "}");
}

struct Pair {
    const char* why;
    ControllerDataset left;
    ControllerDataset right;
    bool equal;
};

// Digests of whole datasets agree with their comparison: entries and fields
// in any order, numbers by value, lists in order, every record under its own
// member, and the empty object (no dataset confirmed) unlike any dataset.
TEST(ControllerDataset, DigestsAreEqualExactlyWhenContentIs) {
    const ControllerDataset base = dataset();
    const Pair pairs[] = {
        {"the same", base, dataset(), true},
        {"entries and fields in another order", base, dataset(R"({
            "UsersGroups": [{"label": "Bob", "class": 1, "id": "8"}, {"id": "7", "label": "Ann", "class": 1}],
            "Rights": [{"id": "r8", "userId": "8", "authorizationPointId": "3", "timeProfileId": "0"},
                       {"timeProfileId": "0", "authorizationPointId": "3", "userId": "7", "id": "r7"}]})"),
         true},
        {"a number as 1.0", base, dataset(R"({"Codes": [{"id": "c", "userId": "7", "code": "1234", "n": 1.0}]})"),
         true},
        {"a number as 1.5", base, dataset(R"({"Codes": [{"id": "c", "userId": "7", "code": "1234", "n": 1.5}]})"),
         false},
        {"member lists from relations in another order",
         staff(R"([{"id": "1", "parentId": "9", "childId": "7"}, {"id": "2", "parentId": "9", "childId": "8"}])"),
         staff(R"([{"id": "2", "parentId": "9", "childId": "8"}, {"id": "1", "parentId": "9", "childId": "7"}])"),
         true},
        {"a member fewer", staff(R"([{"id": "1", "parentId": "9", "childId": "7"}])"),
         staff(R"([{"id": "1", "parentId": "9", "childId": "7"}, {"id": "2", "parentId": "9", "childId": "8"}])"),
         false},
        {"a list in another order",
         dataset(R"({"Codes": [{"id": "c", "userId": "7", "code": "1234", "n": 1, "doors": ["7", "8"]}]})"),
         dataset(R"({"Codes": [{"id": "c", "userId": "7", "code": "1234", "n": 1, "doors": ["8", "7"]}]})"), false},
        {"an entry more", base, dataset(R"({"Codes": [{"id": "c", "userId": "7", "code": "1234", "n": 1},
                                                       {"id": "d", "userId": "8", "code": "5678"}]})"),
         false},
        {"the same user under another id", base, dataset(R"({
            "UsersGroups": [{"id": "9", "class": 1, "label": "Ann"}, {"id": "8", "class": 1, "label": "Bob"}],
            "Rights": [{"id": "r7", "userId": "9", "authorizationPointId": "3", "timeProfileId": "0"},
                       {"id": "r8", "userId": "8", "authorizationPointId": "3", "timeProfileId": "0"}],
            "Codes": [{"id": "c", "userId": "9", "code": "1234", "n": 1}]})"),
         false},
        {"the same record in another member", dataset(R"({"Codes": [{"id": "c", "userId": "7"}]})"),
         dataset(R"({"Codes": [], "Media": [{"id": "c", "userId": "7"}]})"), false},
        {"the empty object", ControllerDataset(), base, false},
        {"the empty object and fourteen empty members", ControllerDataset(),
         ControllerDataset(base.inputs(), ControllerDataset::Members(), ControllerDataset::Positions()), false},
        {"both empty objects", ControllerDataset(), ControllerDataset(), true},
    };
    for (const Pair& pair : pairs) {
        ASSERT_EQ(content_equal(pair.left, pair.right), pair.equal) << pair.why;
        ASSERT_EQ(content_equal(pair.right, pair.left), pair.equal) << pair.why << ", the other way";
        // The right one digested with the digests of shared records remembered, the left one without.
        DigestMemo memo;
        EXPECT_EQ(dataset_digest(pair.left) == dataset_digest(pair.right, &memo), pair.equal) << pair.why;
    }
}

// The empty object reads as JSON without members, as text and as an object.
// Datasets whose contents go into one block read as before; one whose
// content another dataset shares keeps it where it is, and that one reads
// as before too.
TEST(ControllerDataset, DatasetsKeptTogetherReadAsBefore) {
    const std::string texts[] = {json::serialize(dataset().to_json()),
                                 json::serialize(dataset(R"({"Codes": []})").to_json()),
                                 json::serialize(staff(R"([{"id": "s", "parentId": "9", "childId": "8"}])").to_json())};
    ControllerDataset datasets[] = {dataset(), dataset(R"({"Codes": []})"),
                                    staff(R"([{"id": "s", "parentId": "9", "childId": "8"}])"), ControllerDataset()};
    const ControllerDataset sharing = datasets[1];
    ControllerDataset* places[] = {&datasets[0], &datasets[1], &datasets[2], &datasets[3]};
    ControllerDataset::keep_together(places);
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(json::serialize(datasets[index].to_json()), texts[index]) << index;
    }
    EXPECT_TRUE(datasets[3].empty());
    EXPECT_EQ(json::serialize(sharing.to_json()), texts[1]);
    EXPECT_TRUE(sharing.known_equal(datasets[1]));
    // The block outlives the datasets it was made for, in their copies.
    const ControllerDataset copy = datasets[2];
    for (ControllerDataset& one : datasets) one = ControllerDataset();
    EXPECT_EQ(json::serialize(copy.to_json()), texts[2]);
}

TEST(ControllerDataset, EmptyObjectHasNoMembers) {
    const ControllerDataset empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(dataset().empty());
    EXPECT_TRUE(empty.to_json().empty());
    EXPECT_TRUE(empty.to_json({"accesspoints", "rights"}).empty());
    EXPECT_TRUE(empty.member("accesspoints").empty());
    std::string text;
    empty.append_json(text);
    EXPECT_EQ(text, "{}");
}

}  // namespace
}  // namespace quarnsync
