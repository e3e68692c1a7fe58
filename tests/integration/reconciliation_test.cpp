// The updater's reconciliation of authorization points and its property
// creation, called in this process against a simulated management server;
// and a delivery job that reconciles again after a failed attempt.
#include "jsonrpc/synchronous/client.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "support/assembled_site.hpp"
#include "support/simulator.hpp"
#include "support/simulator_extension.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::Simulator;

// Access point 1 with three authorization points: "1" without AOID, "2"
// mirroring the unknown access object a9, "3" mirroring a1.
json::object dataset() {
    // Rows are keyed by their own id, and an AOID value is found by joining two tables: row 20
    // ties point 2 (baseId) to definition 9 (propertyId), whose path ends in AOID. Labels and ids
    // have to agree with the site set in the fixture's constructor, since the tests expect writes
    // by these ids and events with these labels.
    return json::parse(R"({
        "accesspoints": {"1": {"id": "1", "label": "Main"}},
        "authpoints": {"1": {"id": "1", "label": "Default", "accessPointId": "1"},
                       "2": {"id": "2", "label": "Gone", "accessPointId": "1"},
                       "3": {"id": "3", "label": "Front door", "accessPointId": "1"}},
        "properties": {"9": {"id": "9", "path": ["Properties", "Controller", "AOID"], "propertyType": 1}},
        "authpointproperties": {"20": {"id": "20", "propertyId": "9", "baseId": "2", "value": "a9"},
                                "30": {"id": "30", "propertyId": "9", "baseId": "3", "value": "a1"}}
    })").as_object();
}

class Reconciliation : public ::testing::Test {
protected:
    // Runs after the member initializers, so the extension already exists when the site is set.
    // The clear comes last, to leave the recordings to the call under test.
    Reconciliation() {
        sim.control("sim.setSite", {json::parse(R"({
            "models": {"AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
                       "AuthorizationPoints": [{"id": "1", "label": "Default", "accessPointId": "1"},
                                               {"id": "2", "label": "Gone", "accessPointId": "1"},
                                               {"id": "3", "label": "Front door", "accessPointId": "1"}]},
            "propertyTree": [{"label": "Properties", "nodes": [{"label": "Controller", "nodes": [
                {"label": "AOID", "classes": 32, "defaultValue": ""}]}]}]
        })")});
        sim.control("sim.clear");
    }

    // The updater works with the fixture's io and extension, so it must not outlive the fixture.
    // The tests that use it never run io themselves: they read the writes and events as soon as
    // the update call has returned.
    std::unique_ptr<quarnsync::Updater> updater(bool keep_default, bool keep_inexistent) {
        quarnsync::UpdaterOptions options;
        options.keep_default_authpoint = keep_default;
        options.keep_inexistent_authpoints = keep_inexistent;
        return std::make_unique<quarnsync::Updater>(io.get_executor(), extension->get_rpc(), options);
    }

    // The fields of every setModel call, in order.
    std::vector<std::string> writes() const {
        // The shape of a line tells the kind of write: an id alone is a deletion, an id with a
        // label is a rename, and fields without an id are a creation. The lines are compared as
        // text, so the order of the keys counts too.
        std::vector<std::string> lines;
        // Kept in a local variable so that the array outlives the loop over it.
        const json::value calls = sim.control("sim.calls", {"Vantic.setModel"});
        for (const auto& call : calls.as_array()) lines.push_back(json::serialize(call.at("params").at(1)));
        return lines;
    }

    std::vector<std::string> event_texts() const {
        std::vector<std::string> texts;
        const json::value events = sim.control("sim.events");
        for (const auto& event : events.as_array()) texts.emplace_back(event.at("text").as_string());
        return texts;
    }

    Simulator sim;
    boost::asio::io_context io;
    // Declared after io and sim because it is built from both; it is also destroyed before them.
    std::unique_ptr<vantic::BaseExtension> extension = testing_support::simulator_extension(io, sim);
};

struct KeepCase {
    bool keep_default;
    bool keep_inexistent;
    // The expected setModel calls in order, as writes() gives them; empty when both points are
    // spared.
    std::vector<std::string> deletes;
};

class KeepSwitches : public Reconciliation, public ::testing::WithParamInterface<KeepCase> {};

// Only a1 is reported, so point 3 has its access object and must not appear. Point 1 has no AOID
// and point 2 mirrors a9, which is not reported. Comparing the whole list also rules out stray
// renames and creations.
TEST_P(KeepSwitches, DeleteExactlyThePointsTheSwitchesDoNotSpare) {
    const KeepCase& keep = GetParam();
    updater(keep.keep_default, keep.keep_inexistent)
        ->update_authpoints(dataset(), json::parse(R"([{"aoid": "a1", "name": "Front door"}])").as_array());
    EXPECT_EQ(writes(), keep.deletes);
}

// The second row expects the same deletions as the first: keeping the default point does not spare
// point 1 by itself when all reported objects have an AOID. Point 1 survives just in the last row,
// with both switches on, while point 2 needs only keep_inexistent.
INSTANTIATE_TEST_SUITE_P(Reconciliation, KeepSwitches,
                         ::testing::Values(KeepCase{false, false, {R"({"id":"1"})", R"({"id":"2"})"}},
                                           KeepCase{true, false, {R"({"id":"1"})", R"({"id":"2"})"}},
                                           KeepCase{false, true, {R"({"id":"1"})"}},
                                           KeepCase{true, true, {}}));

// Lobby has no aoid and point 1 has no AOID, so the two are paired and point 1 is renamed under
// its own id instead of a new point being created. Point 2 is still deleted, after the rename, and
// the events follow the same order.
TEST_F(Reconciliation, AccessObjectWithoutAoidRenamesThePointWithoutAoidWhenDefaultIsKept) {
    updater(true, false)->update_authpoints(
        dataset(), json::parse(R"([{"aoid": "a1", "name": "Front door"}, {"name": "Lobby"}])").as_array());
    EXPECT_EQ(writes(), (std::vector<std::string>{R"({"id":"1","label":"Lobby"})", R"({"id":"2"})"}));
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"Updated authpoint: Default => Lobby", "Deleted authpoint: Gone"}));
}

// Both switches are on, so no deletion mixes with the creation. The two a5 objects give a single
// setModel call that already carries "Second"; "First" is neither written nor mentioned in an
// event.
TEST_F(Reconciliation, RepeatedAoidCreatesOnePointNamedAfterTheLaterObject) {
    updater(true, true)->update_authpoints(
        dataset(),
        json::parse(R"([{"aoid": "a1", "name": "Front door"}, {"aoid": "a5", "name": "First"}, {"aoid": "a5", "name": "Second"}])")
            .as_array());
    EXPECT_EQ(writes(), (std::vector<std::string>{R"({"label":"Second","accessPointId":"1"})"}));
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"Added authpoint: Second"}));
}

TEST_F(Reconciliation, RefusedAoidWriteLeavesThePointWithoutEvent) {
    jsonrpc::ClientOptions options{.url = sim.address() + "/rpc",
                                   .auth = jsonrpc::Auth{std::string(Simulator::user), std::string(Simulator::password)}};
    // The write is answered with false rather than with an error, so the refusal shows only in the
    // returned value. It is set up through a client of its own, yet has to affect the calls the
    // updater makes through the extension.
    std::make_shared<jsonrpc::synchronous::JsonRpcClient>(options)->call(
        "sim.fail", {.kwargs = {{"method", "Vantic.setAuthorizationPointProperty"}, {"result", false}}});

    updater(true, true)->update_authpoints(dataset(), json::parse(R"([{"aoid": "a7", "name": "Vault"}])").as_array());
    // The point is created before its AOID is written, so the creation is recorded although the
    // next step is refused. The event depends on that second step and therefore stays out. Point 3
    // mirrors a1, which is not reported here, but keep_inexistent spares it.
    EXPECT_EQ(writes(), (std::vector<std::string>{R"({"label":"Vault","accessPointId":"1"})"}));
    EXPECT_TRUE(event_texts().empty());
}

struct PropertyCase {
    std::string entry;
    json::value created;  // the definition's default value; null: nothing created
};

class PropertyCreation : public Reconciliation, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(PropertyCreation, CreatesUserClassDefinitionsWithTheDefaultOfTheirType) {
    // The entry holds only a label and no path; the lookup below shows that the definition is
    // expected in the Controller folder.
    updater(false, false)->update_properties(dataset(), json::array{json::parse(GetParam().entry)});
    const json::value definition = sim.vantic("getUserProperty", {"/Properties/Controller/New", "0"});
    if (GetParam().created.is_null()) {
        EXPECT_TRUE(definition.is_null());
        EXPECT_TRUE(event_texts().empty());
    } else {
        ASSERT_TRUE(definition.is_object());
        // JSON values of different kinds are unequal, so false, 0 and "" cannot stand in for one
        // another here.
        EXPECT_EQ(definition.at("defaultValue"), GetParam().created);
        EXPECT_EQ(definition.at("changeable"), 1);
        EXPECT_EQ(event_texts(), std::vector<std::string>{"Created property: New"});
    }
}

// The lowest bit of classes decides: 10 is binary 1010 and creates nothing, while 1 and 3 (binary
// 11) have the bit set. The default follows propertyType: type 2 takes the number in valueSpec, or
// 0 when that is null, type 4 gives false and type 3 an empty string.
INSTANTIATE_TEST_SUITE_P(
    Reconciliation, PropertyCreation,
    ::testing::Values(PropertyCase{R"({"classes": 10, "label": "New", "propertyType": 1})", nullptr},
                      PropertyCase{R"({"classes": 1, "label": "New", "propertyType": 2, "valueSpec": 5})", 5},
                      PropertyCase{R"({"classes": 3, "label": "New", "propertyType": 2, "valueSpec": null})", 0},
                      PropertyCase{R"({"classes": 1, "label": "New", "propertyType": 4})", false},
                      PropertyCase{R"({"classes": 1, "label": "New", "propertyType": 3})", ""}));

// With classes 1 the entry would qualify for creation, so only the existing definition, number 9
// in the dataset, holds it back. The check is on the calls sent, since a repeated write might
// leave the same definition behind.
TEST_F(Reconciliation, ExistingDefinitionIsNotCreatedAgain) {
    updater(false, false)->update_properties(dataset(), json::parse(R"([{"classes": 1, "label": "AOID"}])"));
    EXPECT_TRUE(sim.control("sim.calls", {"Vantic.setUserProperty"}).as_array().empty());
    EXPECT_TRUE(event_texts().empty());
}

// A delivery job run in this process, with vantic-sim as the server and as the
// controller: the controller reports the access objects a1 (mirrored by point
// 1) and a3 (new), and one server write fails on the first attempt, after
// the point for a3 was created. The second attempt works on the same dataset.
struct RetryCase {
    // Becomes the suffix of the test's name, so it has to be unique among the cases and made of
    // letters and digits.
    const char* name;
    // The server operation that fails once.
    std::string failing;
    // The name of a3 the controller reports to the second attempt.
    std::string second_name;
    // The events of both attempts together, in order.
    std::vector<std::string> events;
};

// GoogleTest finds this overload by argument type and prints the name instead of the bytes of the
// struct.
void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class RetriedDelivery : public ::testing::TestWithParam<RetryCase> {
protected:
    RetriedDelivery() {
        sim.control("sim.setSite", {json::parse(R"({
            "models": {"AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
                       "AuthorizationPoints": [{"id": "1", "label": "Front door", "accessPointId": "1"}]},
            "propertyTree": [{"label": "Properties", "nodes": [{"label": "Controller", "nodes": [
                {"label": "ID", "classes": 8, "defaultValue": ""},
                {"label": "AOHash", "classes": 8, "defaultValue": ""},
                {"label": "AOID", "classes": 32, "defaultValue": ""}]}]}],
            "propertyValues": [
                {"owner": "accessPoint", "path": "/Properties/Controller/ID", "id": "1", "value": "C1"},
                {"owner": "authPoint", "path": "/Properties/Controller/AOID", "id": "1", "value": "a1"}]
        })")});
        sim.control("sim.clear");
    }

    // The dataset of access point 1 made of the rows the server held before
    // the delivery; every definition exists (the folder among them, which a
    // type of its own brings into the dataset), so the dispatch pass creates none.
    static quarnsync::ControllerDataset dataset() {
        // Paths come from the parentId chain: 6 (AOID) is below 1 (Controller), which is below 100
        // (Properties). Row 10 gives the access point the ID "C1" that answer() reports as
        // controllerid. Nothing here mentions a3, so the second attempt cannot learn from the
        // dataset that the first one created a point.
        return testing_support::assembled_dataset(R"({"models": {
            "AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
            "AuthorizationPoints": [{"id": "1", "label": "Front door", "accessPointId": "1"}],
            "Properties": [
                {"id": "100", "label": "Properties", "propertyType": 0, "parentId": "0", "valueSpecId": "0"},
                {"id": "1", "label": "Controller", "propertyType": 1, "parentId": "100", "valueSpecId": "0"},
                {"id": "2", "label": "ID", "propertyType": 1, "parentId": "1", "valueSpecId": "0"},
                {"id": "3", "label": "AOHash", "propertyType": 1, "parentId": "1", "valueSpecId": "0"},
                {"id": "4", "label": "Host", "propertyType": 1, "parentId": "1", "valueSpecId": "0"},
                {"id": "5", "label": "Password", "propertyType": 9, "parentId": "1", "valueSpecId": "0"},
                {"id": "6", "label": "AOID", "propertyType": 1, "parentId": "1", "valueSpecId": "0"}],
            "AccessPointPropertyData": [{"id": "10", "propertyId": "2", "baseId": "1", "value": "C1"}],
            "AuthPointPropertyData": [{"id": "20", "propertyId": "6", "baseId": "1", "value": "a1"}]}})");
    }

    static json::value answer(std::string_view added_name) {
        json::value step = json::parse(R"({"answer": {"result": {
            "controllerid": "C1", "accessobjectshash": "h1",
            "accessobjects": [{"aoid": "a1", "name": "Front door"}, {"aoid": "a3", "name": ""}],
            "properties": []}, "messages": []}})");
        // Index 1 is a3; the list above must keep that order, or a1 would be renamed instead.
        step.at("answer").at("result").at("accessobjects").at(1).at("name") = added_name;
        return step;
    }

    testing_support::TestCertificates certs;
    // Needs the certificate directory when it is constructed, so certs has to be declared first;
    // it is also removed last.
    Simulator sim{{"--certs", certs.directory().string()}};
    boost::asio::io_context io;
    std::unique_ptr<vantic::BaseExtension> extension = testing_support::simulator_extension(io, sim);
};

TEST_P(RetriedDelivery, SecondAttemptCompletesThePointTheFirstCreatedInsteadOfCreatingAnother) {
    const RetryCase& c = GetParam();
    json::array script;
    // One step for each attempt: the first reports a3 as "Added", the second under the case's own
    // name.
    script.push_back(answer("Added"));
    script.push_back(answer(c.second_name));
    json::object controller;
    controller["password"] = "ctl-secret";
    controller["script"] = std::move(script);
    // The simulator hands out the host, so the controller has to be added before the entry for it
    // can be built.
    const std::string host(sim.control("sim.addController", {std::move(controller)}).as_string());
    // An application error, which the job retries.
    sim.control("sim.fail", {json::value(c.failing), 1, "database locked"});

    quarnsync::UpdaterOptions options;
    // The dataset defines Password but holds no value for it, so this default has to match the
    // password given to the simulated controller.
    options.default_controller_password = "ctl-secret";
    options.controller_ca_file = certs.ca_file();
    quarnsync::Updater updater(io.get_executor(), extension->get_rpc(), options);
    updater.update_controllers({quarnsync::ControllerEntry{quarnsync::ControllerHost(host), dataset()}});
    // The delivery and its retry run here, on the executor handed to the updater. Thirty seconds
    // is an upper limit: the call returns earlier once io has no work left.
    io.run_for(std::chrono::seconds(30));

    ASSERT_EQ(sim.control("sim.syncs", {json::value(host)}).as_array().size(), 2u) << "one retry";
    const json::value points = sim.vantic("getModel", {"AuthorizationPoints"});
    // A second creation for a3 would make three points. The assertion also guards the access to
    // index 1 below.
    ASSERT_EQ(points.as_array().size(), 2u) << json::serialize(points);
    const json::value& added = points.as_array().at(1);
    EXPECT_EQ(added.at("label"), json::value(c.second_name));
    EXPECT_EQ(added.at("accessPointId"), "1");
    // Holds in both cases, even where the first attempt failed at this very write.
    EXPECT_EQ(sim.vantic("getAuthorizationPointProperty", {"/Properties/Controller/AOID", added.at("id")}), "a3");
    EXPECT_EQ(sim.vantic("getAccessPointProperty", {"/Properties/Controller/AOHash", "1"}), "h1");

    std::vector<std::string> texts;
    const json::value events = sim.control("sim.events");
    for (const auto& event : events.as_array()) texts.emplace_back(event.at("text").as_string());
    EXPECT_EQ(texts, c.events);
}

// In the first case the AOID is written and the event logged before the hash write fails, so the
// second attempt has nothing to add or rename. In the second case the first attempt stops at the
// AOID write, before its event. The second attempt finds the point still labelled "Added", renames
// it, writes the AOID and only then logs the addition, under the new name.
INSTANTIATE_TEST_SUITE_P(
    Reconciliation, RetriedDelivery,
    ::testing::Values(RetryCase{"FailedAccessObjectHashWrite", "Vantic.setAccessPointProperty", "Added",
                                {"Added authpoint: Added"}},
                      RetryCase{"FailedAoidWriteAndRenamedObject", "Vantic.setAuthorizationPointProperty", "Renamed",
                                {"Updated authpoint: Added => Renamed", "Added authpoint: Renamed"}}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

}  // namespace
