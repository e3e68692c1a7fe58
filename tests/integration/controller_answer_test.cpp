// Controller answers that the updater must not take as they come, with
// vantic-sim as the server and as the controller and the updater in this
// process: property labels that would reach elsewhere in the property tree,
// and answers larger than the updater takes from a controller.
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "support/assembled_site.hpp"
#include "support/simulator.hpp"
#include "support/simulator_extension.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using testing_support::Simulator;

// Shared by both ends: add_controller() gives it to the simulated controller and updater() offers
// it as the default. If the two differed, the deliveries would fail on the login instead of on the
// answer under test.
constexpr const char* controller_password = "ctl-secret";

class ControllerAnswer : public ::testing::Test {
protected:
    // The property tree here and the rows in site() describe the same two properties, ID and
    // AOHash. The updater decides from the dataset and writes to the simulator, so a change to one
    // needs the same change in the other.
    ControllerAnswer() {
        sim.control("sim.setSite", {json::parse(R"({
            "models": {"AccessPoints": [{"id": "1", "label": "Main", "function": 2}]},
            "propertyTree": [{"label": "Properties", "nodes": [{"label": "Controller", "nodes": [
                {"label": "ID", "classes": 8, "defaultValue": ""},
                {"label": "AOHash", "classes": 8, "defaultValue": ""}]}]}]
        })")});
        // Comes after the setup so that the counts from sim.calls and the empty event lists speak
        // of the delivery alone. The members, the extension among them, are already constructed
        // when this body runs.
        sim.control("sim.clear");
    }

    // A controller that answers the first sync with `answer` (the JSON-RPC result).
    std::string add_controller(json::value answer) {
        // No accessPointId is given, so the tests pass the returned host to update_controller()
        // themselves instead of having it looked up in the site.
        json::object controller{{"password", controller_password},
                                {"script", json::array{json::object{{"answer", std::move(answer)}}}}};
        return std::string(sim.control("sim.addController", {std::move(controller)}).as_string());
    }

    // Takes the options by value and overwrites just the password and the CA file, so a limit set
    // by the test survives and the test's own object stays as it was. The tests call
    // update_controller() directly and check as soon as it returns; none of them runs io.
    std::unique_ptr<quarnsync::Updater> updater(quarnsync::UpdaterOptions options = {}) {
        options.default_controller_password = controller_password;
        options.controller_ca_file = certs.ca_file();
        return std::make_unique<quarnsync::Updater>(io.get_executor(), extension->get_rpc(), options);
    }

    // The rows of access point 1 before its controller's first answer: no identity, no hash.
    static json::object site() {
        // The parentId chain gives the paths: 2 is under 101, which is under 100, so row 2 reads
        // as /Properties/Controller/ID. There is no table of property values, which is what leaves
        // the identity and the hash unset.
        return json::parse(R"({"models": {
            "AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
            "Properties": [
                {"id": "100", "label": "Properties", "propertyType": 0, "parentId": "0", "valueSpecId": "0"},
                {"id": "101", "label": "Controller", "propertyType": 0, "parentId": "100", "valueSpecId": "0"},
                {"id": "2", "label": "ID", "propertyType": 1, "parentId": "101", "valueSpecId": "0"},
                {"id": "3", "label": "AOHash", "propertyType": 1, "parentId": "101", "valueSpecId": "0"}]}})")
            .as_object();
    }
    // Builds a new dataset with equal content on each call. A test can therefore deliver one and
    // ask has_changed_controller_data() about another, and the reply depends on the content, not
    // on the object.
    static quarnsync::ControllerDataset dataset() { return testing_support::assembled_dataset(site()); }

    // Counts what reached the simulated server, so a call that the updater makes without any
    // visible effect on the site is counted too.
    std::size_t calls_of(std::string_view method) const {
        return sim.control("sim.calls", {json::value(method)}).as_array().size();
    }

    // Reads the finished "text" of an event, with its parameters filled in, such as "Created
    // property: Floor". The template with its placeholders is in the member "message" instead.
    std::vector<std::string> event_texts() const {
        std::vector<std::string> texts;
        const json::value events = sim.control("sim.events");
        for (const auto& event : events.as_array()) texts.emplace_back(event.at("text").as_string());
        return texts;
    }

    // The order of these members matters. The simulator is started with the certificate directory,
    // and the extension needs both io and sim; on destruction the extension goes first, while the
    // simulator it talks to still runs.
    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string()}};
    boost::asio::io_context io;
    std::unique_ptr<vantic::BaseExtension> extension = testing_support::simulator_extension(io, sim);
};

struct LabelCase {
    const char* name;
    // A JSON value and not a string, because the case "Null" sends a label that is no text at all.
    json::value label;
    // The failure's text; empty: the label is taken.
    std::string failure;
};

// GoogleTest finds this by the parameter's type, so it must stay in the same namespace as the
// struct. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const LabelCase& c, std::ostream* out) { *out << c.name; }

class PropertyLabel : public ControllerAnswer, public ::testing::WithParamInterface<LabelCase> {};

// One answer carries a good label and the label of the case. A refused label must fail the whole
// answer before the good one is acted on, and an accepted label must lead to both properties.
TEST_P(PropertyLabel, LabelThatIsNotOnePlainNameInvalidatesTheAnswerAndCreatesNothing) {
    const LabelCase& c = GetParam();
    json::object answer = json::parse(R"({
        "result": {"controllerid": "C1", "accessobjectshash": "h1", "accessobjects": [],
                   "properties": [{"classes": 1, "label": "Floor", "propertyType": 1}]},
        "messages": ["hello"]})").as_object();
    // Appended behind "Floor" on purpose: code that checked a label just before creating its
    // property would already have created Floor when it met the bad one, and the zero counts below
    // would show it.
    answer.at("result").at("properties").as_array().push_back(
        json::object{{"classes", 1}, {"label", c.label}, {"propertyType", 1}});
    const std::string host = add_controller(answer);
    auto delivering = updater();

    if (c.failure.empty()) {
        delivering->update_controller(host, dataset());
        // One call for Floor and one for the label of the case.
        EXPECT_EQ(calls_of("Vantic.setUserProperty"), 2u);
        // The order is part of the check: properties in the order of the answer, then the
        // controller's messages.
        EXPECT_EQ(event_texts(), (std::vector<std::string>{"Created property: Floor",
                                                           "Created property: " + std::string(c.label.as_string()),
                                                           "hello"}));
        return;
    }
    // Just ControllerAnswerError is caught. Another exception, say from the transport, leaves the
    // test body and fails the test instead of passing for a refusal.
    try {
        delivering->update_controller(host, dataset());
        FAIL() << "the answer was taken";
    } catch (const quarnsync::ControllerAnswerError& error) {
        EXPECT_EQ(std::string(error.what()), c.failure);
    }
    // Not even a lookup of an existing property may happen, so the labels are checked before the
    // first request about any of them.
    EXPECT_EQ(calls_of("Vantic.getUserProperty"), 0u);
    EXPECT_EQ(calls_of("Vantic.setUserProperty"), 0u);
    // The answer's message "hello" is dropped with the rest, although nothing is wrong with it.
    EXPECT_TRUE(event_texts().empty());
}

// The failure text quotes the label as JSON, hence null without quotation marks. "DotsWithinAName"
// marks the border of the rule: "." and ".." are refused as whole names, but leading dots in "..x"
// are not. The last argument turns the name of a case into part of the test name, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ControllerAnswer, PropertyLabel,
    ::testing::Values(
        LabelCase{"UpTheTree", "../../x", R"(Controller answer: property label "../../x" is not a plain name)"},
        LabelCase{"Nested", "a/b", R"(Controller answer: property label "a/b" is not a plain name)"},
        LabelCase{"FromTheRoot", "/x", R"(Controller answer: property label "/x" is not a plain name)"},
        LabelCase{"Empty", "", R"(Controller answer: property label "" is not a plain name)"},
        LabelCase{"Dot", ".", R"(Controller answer: property label "." is not a plain name)"},
        LabelCase{"DotDot", "..", R"(Controller answer: property label ".." is not a plain name)"},
        LabelCase{"Null", nullptr, "Controller answer: property label null is not a plain name"},
        LabelCase{"DotsWithinAName", "..x", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AccessObjectCase {
    const char* name;
    // JSON text that becomes the value of "accessobjects". It must parse as JSON even in the
    // failing cases, since the test parses it before the controller is set up; only its shape may
    // be wrong.
    std::string access_objects;
    // The failure's text; empty: the list is taken.
    std::string failure;
};

// Used to build texts whose length matters; with zero times it returns an empty string.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t n = 0; n < times; ++n) out += text;
    return out;
}

void PrintTo(const AccessObjectCase& c, std::ostream* out) { *out << c.name; }

// Access point 1 with the authorization point "C1 door" that mirrors the
// access object a1; no identity and no hash stored yet.
class AccessObjectList : public ControllerAnswer, public ::testing::WithParamInterface<AccessObjectCase> {
protected:
    // Runs after the base constructor and replaces its site with one that also has AOID and
    // authorization point 5. The ids and labels must match dataset_with_point(), or the updater
    // would work on rows that the server does not have.
    AccessObjectList() {
        sim.control("sim.setSite", {json::parse(R"({
            "models": {"AccessPoints": [{"id": "1", "label": "Main", "function": 2}],
                       "AuthorizationPoints": [{"id": "5", "label": "C1 door", "accessPointId": "1"}]},
            "propertyTree": [{"label": "Properties", "nodes": [{"label": "Controller", "nodes": [
                {"label": "ID", "classes": 8, "defaultValue": ""},
                {"label": "AOHash", "classes": 8, "defaultValue": ""},
                {"label": "AOID", "classes": 32, "defaultValue": ""}]}]}]
        })")});
        sim.control("sim.clear");
    }

    // Extends site() by the link that makes the mirroring testable: property 4 is AOID, and the
    // value row ties propertyId 4 and baseId 5 to "a1". So authorization point 5, "C1 door",
    // stands for access object a1.
    static quarnsync::ControllerDataset dataset_with_point() {
        json::object with_point = site();
        json::object& models = with_point.at("models").as_object();
        models["AuthorizationPoints"] = json::parse(R"([{"id": "5", "label": "C1 door", "accessPointId": "1"}])");
        models.at("Properties").as_array().push_back(
            json::parse(R"({"id": "4", "label": "AOID", "propertyType": 1, "parentId": "101", "valueSpecId": "0"})"));
        models["AuthPointPropertyData"] =
            json::parse(R"([{"id": "50", "propertyId": "4", "baseId": "5", "value": "a1"}])");
        return testing_support::assembled_dataset(with_point);
    }

    // Every call that changes the server, as method and parameters.
    std::vector<std::string> writes() const {
        // The lines are grouped by method in the order of the list below, not by the time of the
        // calls. That is enough for the tests, which look for an empty result or for one line
        // among them.
        std::vector<std::string> lines;
        for (const char* method : {"Vantic.setAccessPointProperty", "Vantic.setModel",
                                   "Vantic.setAuthorizationPointProperty", "Vantic.logEvent"}) {
            const json::value calls = sim.control("sim.calls", {json::value(method)});
            for (const auto& call : calls.as_array()) {
                lines.push_back(std::string(method) + " " + json::serialize(call.at("params")));
            }
        }
        return lines;
    }
};

// The list may hold valid entries before the bad one, as in "NullAfterValid". The whole list must
// be checked first, because otherwise point 5 could be changed on the strength of an answer that
// is then refused.
TEST_P(AccessObjectList, MalformedEntryInvalidatesTheAnswerBeforeAnythingIsWritten) {
    const AccessObjectCase& c = GetParam();
    json::object answer = json::parse(R"({
        "result": {"controllerid": "C1", "accessobjectshash": "h1", "properties": []},
        "messages": ["hello"]})").as_object();
    // Inserted here because the template above leaves the member out; operator[] creates it, where
    // at() would throw.
    answer.at("result").as_object()["accessobjects"] = json::parse(c.access_objects);
    const std::string host = add_controller(answer);
    auto delivering = updater();

    if (c.failure.empty()) {
        delivering->update_controller(host, dataset_with_point());
        const std::vector<std::string> written = writes();
        // The property's path is among the recorded parameters, so a line containing AOHash means
        // the hash was written. Where it stands among the lines says nothing about time.
        EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                                [](const std::string& line) { return line.find("AOHash") != std::string::npos; }))
            << "the hash is stored after the list is mirrored";
        return;
    }
    try {
        delivering->update_controller(host, dataset_with_point());
        FAIL() << "the answer was taken";
    } catch (const quarnsync::ControllerAnswerError& error) {
        EXPECT_EQ(std::string(error.what()), c.failure);
    }
    EXPECT_EQ(writes(), std::vector<std::string>{}) << "no deletion, creation, rename, identity, hash or event";
    // A second dataset with the same content must still count as changed. Had the refused answer
    // been confirmed, the updater would hold back this dataset and the controller would not be
    // asked again.
    EXPECT_TRUE(delivering->has_changed_controller_data(host, dataset_with_point())) << "nothing confirmed";
}

// Positions in the failure texts count from 1, and the first bad entry is the one reported:
// "Mixed" stops at the number 1. In "LongEntryCutShort" the entry has 314 bytes. The expected
// excerpt keeps 11 bytes up to "z" and 94 characters of 2 bytes, 199 in total; a 95th would end at
// byte 201, so a cut at 200 would split it. The three dots come on top.
INSTANTIATE_TEST_SUITE_P(
    ControllerAnswer, AccessObjectList,
    ::testing::Values(
        AccessObjectCase{"Mixed", R"([1, null, "x", {"aoid": 5, "name": []}])",
                         R"(Controller answer: access object 1 of "accessobjects" is not an object: 1)"},
        AccessObjectCase{"NullAfterValid", R"([{"aoid": "a1", "name": "C1 door"}, null])",
                         R"(Controller answer: access object 2 of "accessobjects" is not an object: null)"},
        AccessObjectCase{"Text", R"([{"aoid": "a1", "name": "C1 door"}, "x"])",
                         R"(Controller answer: access object 2 of "accessobjects" is not an object: "x")"},
        AccessObjectCase{"List", R"([["a2", "Side"]])",
                         R"(Controller answer: access object 1 of "accessobjects" is not an object: ["a2","Side"])"},
        AccessObjectCase{"NameList", R"([{"aoid": 5, "name": []}])",
                         R"(Controller answer: access object 1 of "accessobjects" has a "name" that is not a text: {"aoid":5,"name":[]})"},
        AccessObjectCase{"NameNull", R"([{"aoid": "a2", "name": null}])",
                         R"(Controller answer: access object 1 of "accessobjects" has a "name" that is not a text: {"aoid":"a2","name":null})"},
        AccessObjectCase{"NameNumber", R"([{"aoid": "a2", "name": 7}])",
                         R"(Controller answer: access object 1 of "accessobjects" has a "name" that is not a text: {"aoid":"a2","name":7})"},
        AccessObjectCase{"NameMissing", R"([{"aoid": "a2"}])",
                         R"(Controller answer: access object 1 of "accessobjects" lacks "name": {"aoid":"a2"})"},
        AccessObjectCase{"AoidList", R"([{"aoid": ["a2"], "name": "Side"}])",
                         R"(Controller answer: access object 1 of "accessobjects" has an "aoid" that is neither a text, a number nor null: {"aoid":["a2"],"name":"Side"})"},
        AccessObjectCase{"AoidObject", R"([{"aoid": {"k": 1}, "name": "Side"}])",
                         R"(Controller answer: access object 1 of "accessobjects" has an "aoid" that is neither a text, a number nor null: {"aoid":{"k":1},"name":"Side"})"},
        AccessObjectCase{"AoidBoolean", R"([{"aoid": true, "name": "Side"}])",
                         R"(Controller answer: access object 1 of "accessobjects" has an "aoid" that is neither a text, a number nor null: {"aoid":true,"name":"Side"})"},
        AccessObjectCase{"NotAList", R"({"aoid": "a1", "name": "C1 door"})",
                         R"(Controller answer: "accessobjects" is not a list)"},
        // Cut short at a character's start: "z" and then characters of two bytes.
        AccessObjectCase{"LongEntryCutShort", R"([{"aoid": "a1", "name": "C1 door"}, {"name": ["z)" + repeated("\u00e9", 150) + R"("]}])",
                         R"(Controller answer: access object 2 of "accessobjects" has a "name" that is not a text: {"name":["z)" +
                             repeated("\u00e9", 94) + "..."},
        // The forms a valid entry has: a text, a number or no "aoid" at all.
        AccessObjectCase{"Valid", R"([{"aoid": "a1", "name": "C1 door"}, {"aoid": 5, "name": ""}, {"aoid": "a3", "name": "Side", "extra": []}])", ""},
        AccessObjectCase{"ValidWithoutAoid", R"([{"aoid": "a1", "name": "C1 door"}, {"name": "Lobby"}])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal is a TransportError and not a ControllerAnswerError: size is judged while the answer
// is received, before its content matters. This answer would otherwise be a well-formed one.
TEST_F(ControllerAnswer, AnswerOverTheControllerLimitFailsTheDeliveryBeforeAnythingIsWritten) {
    // The 2000 characters of the message alone exceed the limit of 1024 bytes, so the result does
    // not depend on the size of the JSON around them.
    json::object answer{{"result", true}, {"messages", json::array{std::string(2000, 'x')}}};
    const std::string host = add_controller(answer);
    quarnsync::UpdaterOptions options;
    options.controller_answer_limit = 1024;
    auto delivering = updater(options);

    try {
        delivering->update_controller(host, dataset());
        FAIL() << "the answer was taken";
    } catch (const jsonrpc::TransportError& error) {
        EXPECT_EQ(error.kind(), jsonrpc::TransportError::Kind::too_large);
        const std::string text = error.what();
        // rfind() with position 0 tests for a prefix. Start and end of the text are fixed here,
        // the host and the limit in KiB, while the words between them are left open.
        EXPECT_EQ(text.rfind("answer from " + host + " ", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(" the size limit of 1 KiB")) << text;
    }
    EXPECT_TRUE(event_texts().empty());
    EXPECT_TRUE(delivering->has_changed_controller_data(host, dataset())) << "nothing confirmed";
}

// No limit is set in the options, so the value comes from the default: 256 << 20 is 268,435,456
// bytes. It is read from the session of the client for this host after a delivery.
TEST_F(ControllerAnswer, ControllerClientsTakeAnswersUpTo256MebibytesUnlessTold) {
    const std::string host = add_controller(json::parse(R"({"result": true, "messages": []})"));
    auto delivering = updater();
    delivering->update_controller(host, dataset());
    EXPECT_EQ(delivering->get_controller_rpc(host)->session()->max_response_size, std::uint64_t{256} << 20);
}

}  // namespace
