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
#include "support/assembled_site.hpp"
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

// Controller 1 with its reader 1, on which Ann (7) and Bob (8) hold the
// rights 1 and 2; the controller property "Floor" (12), whose values are
// specified by specification 1.
constexpr const char* base_models = R"({
    "AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
    "AuthorizationPoints": [{"id": "1", "label": "Reader", "accessPointId": "1"}],
    "UsersGroups": [{"id": "7", "class": 1, "label": "Ann"}, {"id": "8", "class": 1, "label": "Bob"}],
    "Rights": [{"id": "1", "userId": "7", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null},
               {"id": "2", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}],
    "Properties": [
        {"id": "10", "label": "Properties", "propertyType": 0, "parentId": "0", "valueSpecId": "0"},
        {"id": "11", "label": "Controller", "propertyType": 0, "parentId": "10", "valueSpecId": "0"},
        {"id": "12", "label": "Floor", "propertyType": 2, "parentId": "11", "valueSpecId": "1"}]})";

// The dataset that the preparations and the assembly make of a site with
// the models of `models` (JSON text), first and in their order, then the
// base models that it does not name.
ControllerDataset dataset_of(std::string_view models) {
    // Rows of a named model replace the base rows of that model as a whole; nothing is merged row
    // by row. RightTakenAway names only right 1 under "Rights", so right 2 is gone, while users
    // and properties still come from the base.
    json::object site_models = json::parse(models).as_object();
    const json::value base = json::parse(base_models);
    for (const auto& [model, rows] : base.as_object()) {
        if (!site_models.contains(model)) site_models[model] = rows;
    }
    return testing_support::assembled_dataset(json::object{{"models", std::move(site_models)}});
}

// Whether the decision finds `now` changed against a confirmed `before`,
// (kept whole, or as its digest when `digest_only`).
bool changed(const ControllerDataset& before, const ControllerDataset& now, bool digest_only) {
    // States and memo are new in each call, so no earlier comparison can influence this one.
    ControllerStates states;
    states.set_controller_data("10.0.0.1", before);
    // Detaching comes after the dataset is set, since it acts on what is recorded for the host.
    if (digest_only) states.detach_controller_data("10.0.0.1");
    ComparisonMemo memo;
    return states.has_changed_controller_data("10.0.0.1", now, &memo);
}

// One case: `before` and `now` are JSON texts for dataset_of, where "{}" stands for the base
// models alone, and `same` is the expected verdict. `name` becomes part of the test name, so it
// has to be unique and made of letters, digits and underscores.
struct DatasetPair {
    const char* name;
    std::string before;
    std::string now;
    bool same;
};

// GoogleTest finds this through the namespace of DatasetPair. Without it, a failing case would
// show the bytes of the struct in place of its name.
void PrintTo(const DatasetPair& pair, std::ostream* out) { *out << pair.name; }

class ChangeDecision : public testing::TestWithParam<DatasetPair> {};

// Takes four decisions for each pair: whole and digest, each in both directions. Sameness is
// symmetric, so swapping the confirmed and the new dataset must not alter the verdict. The checks
// are EXPECTs, so one failure still lets the other three report.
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

// The models with Ann's floor, whose value is `value` (JSON text).
std::string ann_floor(std::string_view value) {
    // The value is pasted in as it stands, so a text needs its own quotes: ann_floor("1") gives
    // the number 1, ann_floor(R"("1")") the text "1". The row belongs to Ann through baseId 7 and
    // to "Floor" through propertyId 12, both of which come from the base models.
    return R"({"UserPropertyData": [{"id": "5", "baseId": "7", "propertyId": "12", "value": )" + std::string(value) +
           "}]}";
}

// Several pairs aim at shortcuts a digest could take. TextsSplitElsewhere turns "Ann" and "B" into
// "AnnB" and "", which run together to the same letters, so the bounds of each text must count.
// RecordUnderAnotherMember keeps record 50 unchanged and moves it between two members.
// RecordsUnderEachOthersKeys and FieldsUnderEachOthersRecords keep the same set of values and only
// swap which key or record holds them. FieldAddedAsNull requires a null field to differ from an
// absent one.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ChangeDecision,
    testing::Values(
        DatasetPair{"TheSame", "{}", "{}", true},
        // The assembly writes the members in one order: the models come in another.
        DatasetPair{"MembersReordered", "{}", R"({
            "Properties": [
                {"id": "10", "label": "Properties", "propertyType": 0, "parentId": "0", "valueSpecId": "0"},
                {"id": "11", "label": "Controller", "propertyType": 0, "parentId": "10", "valueSpecId": "0"},
                {"id": "12", "label": "Floor", "propertyType": 2, "parentId": "11", "valueSpecId": "1"}],
            "Rights": [{"id": "1", "userId": "7", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null},
                       {"id": "2", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}],
            "UsersGroups": [{"id": "7", "class": 1, "label": "Ann"}, {"id": "8", "class": 1, "label": "Bob"}]})",
                    true},
        DatasetPair{"EntriesReordered", "{}", R"({
            "Rights": [{"id": "2", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null},
                       {"id": "1", "userId": "7", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}],
            "UsersGroups": [{"id": "8", "class": 1, "label": "Bob"}, {"id": "7", "class": 1, "label": "Ann"}]})",
                    true},
        DatasetPair{"FieldsReordered", "{}", R"({
            "Rights": [{"validTo": null, "timeProfileId": "0", "authorizationPointId": "1", "userId": "7", "id": "1"},
                       {"id": "2", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}],
            "UsersGroups": [{"label": "Ann", "class": 1, "id": "7"}, {"id": "8", "class": 1, "label": "Bob"}]})",
                    true},
        DatasetPair{"OneAndOnePointZero", ann_floor("1"), ann_floor("1.0"), true},
        DatasetPair{"OneAndOneEZero", ann_floor("1"), ann_floor("1e0"), true},
        DatasetPair{"OneAndTrue", ann_floor("1"), ann_floor("true"), false},
        DatasetPair{"OneAndTheTextOne", ann_floor("1"), ann_floor(R"("1")"), false},
        DatasetPair{"OneAndOnePointFive", ann_floor("1"), ann_floor("1.5"), false},
        DatasetPair{"ListReordered", ann_floor(R"(["7", "8"])"), ann_floor(R"(["8", "7"])"), false},
        DatasetPair{"NestedListReordered", R"({"PropertyValueSpecs": [{"id": "1", "value": {"values": [1, [2, 3]]}}]})",
                    R"({"PropertyValueSpecs": [{"id": "1", "value": {"values": [1, [3, 2]]}}]})", false},
        DatasetPair{"RecordUnderAnotherMember",
                    R"({"AccessPointPropertyData": [{"id": "50", "baseId": "1", "propertyId": "12", "value": "osdp"}]})",
                    R"({"AuthPointPropertyData": [{"id": "50", "baseId": "1", "propertyId": "12", "value": "osdp"}]})",
                    false},
        // A record's key is its id: the same user under another id.
        DatasetPair{"RecordUnderAnotherKey", "{}", R"({
            "Rights": [{"id": "1", "userId": "9", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null},
                       {"id": "2", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}],
            "UsersGroups": [{"id": "9", "class": 1, "label": "Ann"}, {"id": "8", "class": 1, "label": "Bob"}]})",
                    false},
        DatasetPair{"RecordsUnderEachOthersKeys", "{}", R"({
            "Rights": [{"id": "2", "userId": "7", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null},
                       {"id": "1", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}]})",
                    false},
        DatasetPair{"FieldsUnderEachOthersRecords", "{}", R"({
            "Rights": [{"id": "1", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null},
                       {"id": "2", "userId": "7", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}]})",
                    false},
        DatasetPair{"RightTakenAway", "{}", R"({
            "Rights": [{"id": "1", "userId": "7", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}]})",
                    false},
        DatasetPair{"RightTakenAwayAndAnotherGiven", "{}", R"({
            "Rights": [{"id": "1", "userId": "7", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null},
                       {"id": "3", "userId": "8", "authorizationPointId": "1", "timeProfileId": "0", "validTo": null}]})",
                    false},
        DatasetPair{"FieldAddedAsNull", "{}", R"({
            "UsersGroups": [{"id": "7", "class": 1, "label": "Ann", "personnelNumber": null},
                            {"id": "8", "class": 1, "label": "Bob"}]})",
                    false},
        DatasetPair{"EmptyListAndEmptyObject", ann_floor("[]"), ann_floor("{}"), false},
        DatasetPair{"TextsSplitElsewhere", R"({
            "UsersGroups": [{"id": "7", "class": 1, "label": "Ann", "x": "B"}, {"id": "8", "class": 1, "label": "Bob"}]})",
                    R"({
            "UsersGroups": [{"id": "7", "class": 1, "label": "AnnB", "x": ""}, {"id": "8", "class": 1, "label": "Bob"}]})",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same decision over datasets the pipeline assembles, for sites that
// differ in a way a controller does or does not see.
struct SitePair {
    const char* name;
    // Edits the models in place. Being a plain function pointer, it accepts only lambdas without
    // captures.
    void (*change)(json::object& models);
    // True: no controller may be found changed. False: at least one must be, without saying which.
    bool same;
};

void PrintTo(const SitePair& pair, std::ostream* out) { *out << pair.name; }

// Returns a reference into the document, so that callers can edit the row where it stands. It
// holds only as long as the array is not resized. A missing row throws, so a case cannot pass by
// editing nothing.
json::object& row_of(json::object& models, std::string_view model, std::string_view id) {
    for (json::value& row : models.at(model).as_array()) {
        // The id is compared as a JSON string; a row with the number 5 as its id would not match
        // "5".
        if (row.at("id") == json::value(id)) return row.as_object();
    }
    throw std::logic_error("no row " + std::string(id) + " in " + std::string(model));
}

// The generated site's controller property "Floor", and the first floor value.
constexpr std::string_view floor_property = "5";
// "First" means first in the order of the array. site() and the floor cases both go through this
// function with no reordering in between, so they reach the same row.
json::object& first_floor(json::object& models) {
    for (json::value& row : models.at("UserPropertyData").as_array()) {
        if (row.at("propertyId") == json::value(floor_property)) return row.as_object();
    }
    throw std::logic_error("no floor value");
}

// The fixture already brings the GoogleTest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second test base.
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
        // The list mixes texts and a number; SpecificationListReordered later swaps its first two
        // elements and leaves the rest alone.
        models["PropertyValueSpecs"] = json::parse(R"([{"id": "1", "value": ["low", "high", 3]}])");
        // Links the floor property to the specification set just above, so the list belongs to a
        // property that users have values for.
        row_of(models, "Properties", floor_property)["valueSpecId"] = "1";
        // Appended last on purpose of position: the case that moves a value to an authorization
        // point takes it from the back of this array.
        models.at("AccessPointPropertyData")
            .as_array()
            .push_back(json::parse(R"({"id": "50", "baseId": "1", "propertyId": "6", "value": "osdp"})"));
        // An integer 7 is the starting point for the floor cases: 7.0 must count as the same
        // value, 8 as a change. The generated site has to contain at least one floor value, or
        // this throws.
        first_floor(models)["value"] = 7;
        return document;
    }

    // Hands the models, the function mapping and the holiday calendar of the document to the
    // fixture. The test calls it a second time after editing the document and before notifying, so
    // that the pipeline reads the edited rows.
    void serve(const json::object& document) {
        for (const auto& [model, rows] : document.at("models").as_object()) set_model(model, rows.as_array());
        set_mapping(document.at("mappings").at("AccessPointFunction").as_object());
        set_holiday_calendar(document.at("systemProperties").at("Regional/Holiday Calendar"));
    }

    // The hosts whose datasets in `now` the decision finds changed against
    // those of `before`, confirmed whole or as their digests.
    static std::vector<std::string> changed_hosts(const ControllerTable& before, const ControllerTable& now,
                                                  bool digest_only) {
        // All of `before` is recorded first, then each host of `now` is asked about. A host found
        // only in `before` would not be listed, which is why the caller compares the table sizes
        // beforehand.
        ControllerStates states;
        for (const ControllerEntry& entry : before) {
            states.set_controller_data(entry.host, entry.dataset);
            if (digest_only) states.detach_controller_data(entry.host);
        }
        std::vector<std::string> hosts;
        // One memo serves all hosts of a call, so the decisions must also hold when controllers
        // share it. The next call gets a new one, which keeps whole and digest comparisons apart.
        ComparisonMemo memo;
        for (const ControllerEntry& entry : now) {
            if (states.has_changed_controller_data(entry.host, entry.dataset, &memo)) {
                // Hosts are kept as JSON text, so a failing comparison prints them readably.
                hosts.push_back(json::serialize(entry.host.to_json()));
            }
        }
        return hosts;
    }
};

// Takes the table of the unchanged site, edits the site, and gets two tables of the result: the
// second one of the running subscription and the first one of a new subscription. Each is compared
// with the first table, against whole datasets and against digests. Both ways of assembling must
// lead to the same verdict, so leftovers of the first table in the carried-on one would show up
// here.
TEST_P(ChangeDecisionOverAssembledDatasets, FindsControllersChangedExactlyWhenTheirContentIs) {
    const SitePair& pair = GetParam();
    json::object document = site();
    serve(document);
    Recorder<ControllerTablePtr> tables;
    const rx::Subscription subscription = tables.subscribe(create_controllers_stream(events, rpc), scheduler);
    run();
    // An ASSERT, because values[0] is read further down as the confirmed table.
    ASSERT_EQ(tables.values.size(), 1u);

    // The order matters: edit the document, serve it, then notify. A notification sent earlier
    // would let the pipeline read the old rows.
    pair.change(document.at("models").as_object());
    serve(document);
    // The changed site, once carried on from the first table and once from scratch.
    std::vector<std::string> all;
    // Every model is announced, so a case need not say which ones it touched. The names are
    // gathered after the edit, so a model that a case adds would be included.
    for (const auto& entry : document.at("models").as_object()) all.emplace_back(entry.key());
    notify(all);
    // The message is evaluated only when the assertion fails, so errors[0] is not touched while
    // the list is empty.
    ASSERT_TRUE(tables.errors.empty()) << testing_support::what(tables.errors[0]);
    // No run() stands between the notification and this check, so the second table must be there
    // once notify returns. It is expected even for NothingChanged: a new table alone does not mean
    // changed content, and the decision has to tell the two apart.
    ASSERT_EQ(tables.values.size(), 2u);
    // This subscription starts after the edit, so it has no earlier table to carry on from.
    Recorder<ControllerTablePtr> fresh;
    const rx::Subscription fresh_subscription = fresh.subscribe(create_controllers_stream(events, rpc), scheduler);
    run();
    ASSERT_EQ(fresh.values.size(), 1u);

    const ControllerTable& before = *tables.values[0];
    for (const ControllerTable* now : {tables.values[1].get(), fresh.values[0].get()}) {
        // None of the cases adds or removes a controller, so both tables must be as long as the
        // first.
        ASSERT_EQ(now->size(), before.size());
        for (const bool digest_only : {false, true}) {
            const std::vector<std::string> hosts = changed_hosts(before, *now, digest_only);
            if (pair.same) {
                // Comparing with an empty list, rather than testing for emptiness, makes a failure
                // print the hosts wrongly found changed.
                EXPECT_EQ(hosts, std::vector<std::string>()) << (now == fresh.values[0].get() ? "from scratch" : "")
                                                             << (digest_only ? ", against the digests" : "");
            } else {
                // The case does not name the controllers that see the change, so one found is
                // enough.
                EXPECT_FALSE(hosts.empty()) << (now == fresh.values[0].get() ? "from scratch" : "")
                                            << (digest_only ? ", against the digests" : "");
            }
        }
    }
    fresh_subscription.dispose();
    subscription.dispose();
}

// The first four cases must leave every controller unchanged, the last three must change at least
// one. Each edit starts from the document that site() makes, whose values they rely on: floor 7,
// the list "low", "high", 3, and record 50 at the end of the access point values.
INSTANTIATE_TEST_SUITE_P(
    Sites, ChangeDecisionOverAssembledDatasets,
    testing::Values(
        SitePair{"NothingChanged", [](json::object&) {}, true},
        SitePair{"FieldsOfRowsReordered",
                 [](json::object& models) {
                     for (const char* model : {"UsersGroups", "Codes", "Rights"}) {
                         for (json::value& row : models.at(model).as_array()) {
                             json::object reversed;
                             // Walks backwards and steps before reading, since end() refers to no
                             // field. A Boost.JSON object keeps the order of insertion, so {"id",
                             // "class", "label"} becomes {"label", "class", "id"}.
                             for (auto field = row.as_object().end(); field != row.as_object().begin();) {
                                 --field;
                                 reversed.emplace(field->key(), field->value());
                             }
                             // Assigned only after the walk, because the loop reads from the row
                             // that this replaces.
                             row = std::move(reversed);
                         }
                     }
                 },
                 true},
        SitePair{"RowsReordered",
                 [](json::object& models) {
                     // Rows of these models are records with ids of their own, so their order in
                     // the model must not show in a dataset. The list inside a specification is
                     // the opposite case, tested below.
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
                     // The same three elements with the first two swapped: only their order can
                     // make the difference.
                     row_of(models, "PropertyValueSpecs", "1")["value"] = json::parse(R"(["high", "low", 3])");
                 },
                 false},
        SitePair{"ValueMovedFromAnAccessPointToAnAuthorizationPoint",
                 [](json::object& models) {
                     json::array& accesspoint_values = models.at("AccessPointPropertyData").as_array();
                     // A copy, taken before pop_back destroys the element. It is record 50, which
                     // site() appended last. Its id, baseId and value stay as they are, so the
                     // member holding it is all that changes.
                     const json::value moved = accesspoint_values.back();
                     accesspoint_values.pop_back();
                     models.at("AuthPointPropertyData").as_array().push_back(moved);
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnsync
