// The updater's change decision: whether a controller's dataset differs from
// the one it confirmed last. Two datasets are the same exactly when their JSON
// content is: members and fields in any order, numbers by value (1 and 1.0
// alike), lists in order, every record under its own member and key. The
// decision must hold whether the confirmed dataset is kept whole or, for a
// controller that stays behind, as its digest alone.
#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/delivery/controller_states.hpp"
#include "quarnsync/pipeline/controllers_stream.hpp"
#include "unit/quarnsync/pipeline/pipeline_fixture.hpp"
#include "vantic-sim/site_generator.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using testing_support::Recorder;

// A dataset as a controller receives it: `text` holds some of the fourteen
// members, the others are empty.
ControllerDataset dataset_of(const char* text) {
    json::object dataset = json::parse(text).as_object();
    for (const std::string_view member : ControllerDataset::MEMBERS) {
        if (!dataset.contains(member)) dataset[member] = json::object();
    }
    return ControllerDataset(std::move(dataset));
}

// Whether the decision finds `now` changed against a confirmed `before`,
// (kept whole, or as its digest when `digest_only`).
bool changed(const ControllerDataset& before, const ControllerDataset& now, bool digest_only) {
    ControllerStates states;
    states.set_controller_data("10.0.0.1", before);
    if (digest_only) states.detach_controller_data("10.0.0.1");
    ComparisonMemo memo;
    return states.has_changed_controller_data("10.0.0.1", now, &memo);
}

struct DatasetPair {
    const char* name;
    const char* before;
    const char* now;
    bool same;
};

void PrintTo(const DatasetPair& pair, std::ostream* out) { *out << pair.name; }

class ChangeDecision : public testing::TestWithParam<DatasetPair> {};

TEST_P(ChangeDecision, FindsADatasetChangedExactlyWhenItsContentIs) {
    const DatasetPair& pair = GetParam();
    const ControllerDataset before = dataset_of(pair.before);
    const ControllerDataset now = dataset_of(pair.now);
    for (const bool digest_only : {false, true}) {
        EXPECT_EQ(changed(before, now, digest_only), !pair.same) << (digest_only ? "against the digest" : "");
        EXPECT_EQ(changed(now, before, digest_only), !pair.same) << (digest_only ? "against the digest" : "")
                                                                 << ", the other way";
    }
}

constexpr const char* rights = R"({
    "rights": {"1": {"id": "1", "userId": "7", "authorizationPointId": "3", "validTo": null},
               "2": {"id": "2", "userId": "8", "authorizationPointId": "3", "validTo": null}},
    "users": {"7": {"id": "7", "label": "Ann"}, "8": {"id": "8", "label": "Bob"}}})";

INSTANTIATE_TEST_SUITE_P(
    Pairs, ChangeDecision,
    testing::Values(
        DatasetPair{"TheSame", rights, rights, true},
        DatasetPair{"MembersReordered", rights, R"({
            "users": {"7": {"id": "7", "label": "Ann"}, "8": {"id": "8", "label": "Bob"}},
            "rights": {"1": {"id": "1", "userId": "7", "authorizationPointId": "3", "validTo": null},
                       "2": {"id": "2", "userId": "8", "authorizationPointId": "3", "validTo": null}}})",
                    true},
        DatasetPair{"EntriesReordered", rights, R"({
            "rights": {"2": {"id": "2", "userId": "8", "authorizationPointId": "3", "validTo": null},
                       "1": {"id": "1", "userId": "7", "authorizationPointId": "3", "validTo": null}},
            "users": {"8": {"id": "8", "label": "Bob"}, "7": {"id": "7", "label": "Ann"}}})",
                    true},
        DatasetPair{"FieldsReordered", rights, R"({
            "rights": {"1": {"validTo": null, "authorizationPointId": "3", "userId": "7", "id": "1"},
                       "2": {"id": "2", "userId": "8", "authorizationPointId": "3", "validTo": null}},
            "users": {"7": {"label": "Ann", "id": "7"}, "8": {"id": "8", "label": "Bob"}}})",
                    true},
        DatasetPair{"OneAndOnePointZero", R"({"userproperties": {"5": {"id": "5", "value": 1}}})",
                    R"({"userproperties": {"5": {"id": "5", "value": 1.0}}})", true},
        DatasetPair{"OneAndOneEZero", R"({"userproperties": {"5": {"id": "5", "value": 1}}})",
                    R"({"userproperties": {"5": {"id": "5", "value": 1e0}}})", true},
        DatasetPair{"OneAndTrue", R"({"userproperties": {"5": {"id": "5", "value": 1}}})",
                    R"({"userproperties": {"5": {"id": "5", "value": true}}})", false},
        DatasetPair{"OneAndTheTextOne", R"({"userproperties": {"5": {"id": "5", "value": 1}}})",
                    R"({"userproperties": {"5": {"id": "5", "value": "1"}}})", false},
        DatasetPair{"OneAndOnePointFive", R"({"userproperties": {"5": {"id": "5", "value": 1}}})",
                    R"({"userproperties": {"5": {"id": "5", "value": 1.5}}})", false},
        DatasetPair{"ListReordered", R"({"groups": {"9": {"id": "9", "userIds": ["7", "8"]}}})",
                    R"({"groups": {"9": {"id": "9", "userIds": ["8", "7"]}}})", false},
        DatasetPair{"NestedListReordered",
                    R"({"properties": {"5": {"id": "5", "valueSpec": {"values": [1, [2, 3]]}}}})",
                    R"({"properties": {"5": {"id": "5", "valueSpec": {"values": [1, [3, 2]]}}}})", false},
        DatasetPair{"RecordUnderAnotherMember",
                    R"({"accesspointproperties": {"50": {"id": "50", "baseId": "1", "value": "osdp"}}})",
                    R"({"authpointproperties": {"50": {"id": "50", "baseId": "1", "value": "osdp"}}})", false},
        DatasetPair{"RecordUnderAnotherKey", R"({"users": {"7": {"id": "7", "label": "Ann"}}})",
                    R"({"users": {"8": {"id": "7", "label": "Ann"}}})", false},
        DatasetPair{"RecordsUnderEachOthersKeys", rights, R"({
            "rights": {"2": {"id": "1", "userId": "7", "authorizationPointId": "3", "validTo": null},
                       "1": {"id": "2", "userId": "8", "authorizationPointId": "3", "validTo": null}},
            "users": {"7": {"id": "7", "label": "Ann"}, "8": {"id": "8", "label": "Bob"}}})",
                    false},
        DatasetPair{"FieldsUnderEachOthersRecords", rights, R"({
            "rights": {"1": {"id": "1", "userId": "8", "authorizationPointId": "3", "validTo": null},
                       "2": {"id": "2", "userId": "7", "authorizationPointId": "3", "validTo": null}},
            "users": {"7": {"id": "7", "label": "Ann"}, "8": {"id": "8", "label": "Bob"}}})",
                    false},
        DatasetPair{"RightTakenAway", rights, R"({
            "rights": {"1": {"id": "1", "userId": "7", "authorizationPointId": "3", "validTo": null}},
            "users": {"7": {"id": "7", "label": "Ann"}, "8": {"id": "8", "label": "Bob"}}})",
                    false},
        DatasetPair{"RightTakenAwayAndAnotherGiven", rights, R"({
            "rights": {"1": {"id": "1", "userId": "7", "authorizationPointId": "3", "validTo": null},
                       "3": {"id": "3", "userId": "8", "authorizationPointId": "3", "validTo": null}},
            "users": {"7": {"id": "7", "label": "Ann"}, "8": {"id": "8", "label": "Bob"}}})",
                    false},
        DatasetPair{"FieldAddedAsNull", R"({"users": {"7": {"id": "7", "label": "Ann"}}})",
                    R"({"users": {"7": {"id": "7", "label": "Ann", "groupId": null}}})", false},
        DatasetPair{"EmptyListAndEmptyObject", R"({"groups": {"9": {"id": "9", "userIds": []}}})",
                    R"({"groups": {"9": {"id": "9", "userIds": {}}}})", false},
        DatasetPair{"TextsSplitElsewhere", R"({"users": {"7": {"id": "7", "label": "Ann", "x": "B"}}})",
                    R"({"users": {"7": {"id": "7", "label": "AnnB", "x": ""}}})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same decision over datasets the pipeline assembles, for sites that
// differ in a way a controller does or does not see.
struct SitePair {
    const char* name;
    void (*change)(json::object& models);
    bool same;
};

void PrintTo(const SitePair& pair, std::ostream* out) { *out << pair.name; }

json::object& row_of(json::object& models, std::string_view model, std::string_view id) {
    for (json::value& row : models.at(model).as_array()) {
        if (row.at("id") == json::value(id)) return row.as_object();
    }
    throw std::logic_error("no row " + std::string(id) + " in " + std::string(model));
}

// The generated site's controller property "Floor", and the first floor value.
constexpr std::string_view floor_property = "5";
json::object& first_floor(json::object& models) {
    for (json::value& row : models.at("UserPropertyData").as_array()) {
        if (row.at("propertyId") == json::value(floor_property)) return row.as_object();
    }
    throw std::logic_error("no floor value");
}

class ChangeDecisionOverAssembledDatasets : public fixtures::PipelineTest,
                                            public testing::WithParamInterface<SitePair> {
protected:
    // A site of four controllers with a list-valued specification of the
    // floor, and a reader value that an access point holds.
    static json::object site() {
        vantic_sim::SiteShape shape;
        shape.users = 16;
        shape.groups = 4;
        shape.codes = 12;
        shape.media = 8;
        shape.rights = 30;
        shape.controllers = 4;
        shape.user_values_per_mille = 1000;
        json::object document = vantic_sim::generate_site(shape);
        json::object& models = document.at("models").as_object();
        models["PropertyValueSpecs"] = json::parse(R"([{"id": "1", "value": ["low", "high", 3]}])");
        row_of(models, "Properties", floor_property)["valueSpecId"] = "1";
        models.at("AccessPointPropertyData")
            .as_array()
            .push_back(json::parse(R"({"id": "50", "baseId": "1", "propertyId": "6", "value": "osdp"})"));
        first_floor(models)["value"] = 7;
        return document;
    }

    void serve(const json::object& document) {
        for (const auto& [model, rows] : document.at("models").as_object()) set_model(model, rows.as_array());
        set_mapping(document.at("mappings").at("AccessPointFunction").as_object());
        set_holiday_calendar(document.at("systemProperties").at("Regional/Holiday Calendar"));
    }

    // The hosts whose datasets in `now` the decision finds changed against
    // those of `before`, confirmed whole or as their digests.
    static std::vector<std::string> changed_hosts(const ControllerTable& before, const ControllerTable& now,
                                                  bool digest_only) {
        ControllerStates states;
        for (const ControllerEntry& entry : before) {
            states.set_controller_data(entry.host, entry.dataset);
            if (digest_only) states.detach_controller_data(entry.host);
        }
        std::vector<std::string> hosts;
        ComparisonMemo memo;
        for (const ControllerEntry& entry : now) {
            if (states.has_changed_controller_data(entry.host, entry.dataset, &memo)) {
                hosts.push_back(json::serialize(entry.host.to_json()));
            }
        }
        return hosts;
    }
};

TEST_P(ChangeDecisionOverAssembledDatasets, FindsControllersChangedExactlyWhenTheirContentIs) {
    const SitePair& pair = GetParam();
    json::object document = site();
    serve(document);
    Recorder<ControllerTablePtr> tables;
    const rx::Subscription subscription = tables.subscribe(create_controllers_stream(events, rpc), scheduler);
    run();
    ASSERT_EQ(tables.values.size(), 1u);

    pair.change(document.at("models").as_object());
    serve(document);
    // The changed site, once carried on from the first table and once from scratch.
    std::vector<std::string> all;
    for (const auto& entry : document.at("models").as_object()) all.emplace_back(entry.key());
    notify(all);
    ASSERT_TRUE(tables.errors.empty()) << testing_support::what(tables.errors[0]);
    ASSERT_EQ(tables.values.size(), 2u);
    Recorder<ControllerTablePtr> fresh;
    const rx::Subscription fresh_subscription = fresh.subscribe(create_controllers_stream(events, rpc), scheduler);
    run();
    ASSERT_EQ(fresh.values.size(), 1u);

    const ControllerTable& before = *tables.values[0];
    for (const ControllerTable* now : {tables.values[1].get(), fresh.values[0].get()}) {
        ASSERT_EQ(now->size(), before.size());
        for (const bool digest_only : {false, true}) {
            const std::vector<std::string> hosts = changed_hosts(before, *now, digest_only);
            if (pair.same) {
                EXPECT_EQ(hosts, std::vector<std::string>()) << (now == fresh.values[0].get() ? "from scratch" : "")
                                                             << (digest_only ? ", against the digests" : "");
            } else {
                EXPECT_FALSE(hosts.empty()) << (now == fresh.values[0].get() ? "from scratch" : "")
                                            << (digest_only ? ", against the digests" : "");
            }
        }
    }
    fresh_subscription.dispose();
    subscription.dispose();
}

INSTANTIATE_TEST_SUITE_P(
    Sites, ChangeDecisionOverAssembledDatasets,
    testing::Values(
        SitePair{"NothingChanged", [](json::object&) {}, true},
        SitePair{"FieldsOfRowsReordered",
                 [](json::object& models) {
                     for (const char* model : {"UsersGroups", "Codes", "Rights"}) {
                         for (json::value& row : models.at(model).as_array()) {
                             json::object reversed;
                             for (auto field = row.as_object().end(); field != row.as_object().begin();) {
                                 --field;
                                 reversed.emplace(field->key(), field->value());
                             }
                             row = std::move(reversed);
                         }
                     }
                 },
                 true},
        SitePair{"RowsReordered",
                 [](json::object& models) {
                     for (const char* model : {"Codes", "Media", "Rights", "UserPropertyData"}) {
                         json::array& rows = models.at(model).as_array();
                         std::reverse(rows.begin(), rows.end());
                     }
                 },
                 true},
        SitePair{"FloorAsAnotherKindOfNumber", [](json::object& models) { first_floor(models)["value"] = 7.0; },
                 true},
        SitePair{"FloorChanged", [](json::object& models) { first_floor(models)["value"] = 8; }, false},
        SitePair{"SpecificationListReordered",
                 [](json::object& models) {
                     row_of(models, "PropertyValueSpecs", "1")["value"] = json::parse(R"(["high", "low", 3])");
                 },
                 false},
        SitePair{"ValueMovedFromAnAccessPointToAnAuthorizationPoint",
                 [](json::object& models) {
                     json::array& accesspoint_values = models.at("AccessPointPropertyData").as_array();
                     const json::value moved = accesspoint_values.back();
                     accesspoint_values.pop_back();
                     models.at("AuthPointPropertyData").as_array().push_back(moved);
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnsync
