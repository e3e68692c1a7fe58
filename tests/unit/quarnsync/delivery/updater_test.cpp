/*
 * Checks the updater's view of its controllers and its choice of failures to retry. The first
 * group confirms a dataset for a host and then compares variants of the same site with it, to fix
 * what counts as a change and so calls for a delivery. It also checks that the confirmed dataset
 * and the client of a host are kept independently. The second group asks the retry predicate about
 * one failure at a time. No test needs a running server.
 */
#include "quarnsync/delivery/updater.hpp"

#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "quarnsync/jobs/retry_handler.hpp"
#include "support/assembled_site.hpp"
#include "vantic/extension.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = boost::json;
using quarnsync::ControllerDataset;
using quarnsync::Updater;
using testing_support::assembled_dataset;

json::object parse_object(std::string_view text) { return json::parse(text).as_object(); }

// The row of `model` whose "id" is `id`.
json::object& row(json::object& site, std::string_view model, std::string_view id) {
    // The result is a reference into the given site, so that a test can alter the row in place.
    for (json::value& row : site.at("models").at(model).as_array()) {
        if (row.at("id") == json::value(id)) return row.as_object();
    }
    // A misspelt model or id fails the test here instead of leaving the site unaltered, which
    // would look like an unchanged dataset.
    throw std::logic_error("no row " + std::string(id) + " of " + std::string(model));
}

// Nothing here reaches a server: the extension's client is never used.
class ControllerStateTable : public ::testing::Test {
protected:
    // The order of these members matters: the extension takes the executor of io, and the updater
    // takes both that executor and the extension's client.
    boost::asio::io_context io;
    vantic::BaseExtension extension{io.get_executor(), "http://127.0.0.1:1", "test", ""};
    Updater updater{io.get_executor(), extension.get_rpc(), quarnsync::UpdaterOptions()};

    // The main door, whose reader group 10 (users 1, 2 and 3) may pass at
    // the times of profile T; the holidays of the default calendar; every
    // controller definition the updater looks for (the folder too, which
    // a type of its own brings among the property types) and the floor,
    // with a list of values.
    const json::object site = parse_object(R"({"models": {
        "AccessPoints": [{"id": "1", "label": "Main door", "function": 2}],
        "AuthorizationPoints": [{"id": "3", "label": "Reader", "accessPointId": "1"}],
        "UsersGroups": [{"id": "1", "class": 1, "label": "Ann"}, {"id": "2", "class": 1, "label": "Bob"},
                        {"id": "3", "class": 1, "label": "Cid"}, {"id": "10", "class": 2, "label": "Staff"}],
        "UserGroupRelations": [{"id": "1", "parentId": "10", "childId": "1"},
                               {"id": "2", "parentId": "10", "childId": "2"},
                               {"id": "3", "parentId": "10", "childId": "3"}],
        "TimeProfiles": [{"id": "T", "label": "always", "weekdays": 127}],
        "Rights": [{"id": "1", "userId": "10", "authorizationPointId": "3", "timeProfileId": "T"}],
        "HolidayCalendars": [{"id": "1", "label": "Default"}],
        "Holidays": [{"id": "1", "startDate": "2024-12-25T00:00:00", "endDate": "2024-12-26T00:00:00", "Default": true},
                     {"id": "2", "startDate": "2024-12-26T00:00:00", "endDate": "2024-12-27T00:00:00", "Default": true}],
        "Properties": [
            {"id": "1", "label": "Properties", "propertyType": 0, "parentId": "0", "valueSpecId": "0"},
            {"id": "2", "label": "Controller", "propertyType": 1, "parentId": "1", "valueSpecId": "0"},
            {"id": "3", "label": "ID", "propertyType": 1, "parentId": "2", "valueSpecId": "0"},
            {"id": "4", "label": "AOHash", "propertyType": 1, "parentId": "2", "valueSpecId": "0"},
            {"id": "5", "label": "Host", "propertyType": 1, "parentId": "2", "valueSpecId": "0"},
            {"id": "6", "label": "Password", "propertyType": 9, "parentId": "2", "valueSpecId": "0"},
            {"id": "7", "label": "AOID", "propertyType": 1, "parentId": "2", "valueSpecId": "0"},
            {"id": "8", "label": "Floor", "propertyType": 2, "parentId": "2", "valueSpecId": "1"}],
        "PropertyValueSpecs": [{"id": "1", "value": ["1", "2", "3"]}]}})");
    // Assembled from the member above, which therefore has to come first. The JSON is kept as
    // well, so that tests can alter a copy of it and assemble that.
    const ControllerDataset dataset = assembled_dataset(site);

    // Each call makes a new object, so comparing the pointers shows which client an entry holds.
    static std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> client() {
        return std::make_shared<jsonrpc::synchronous::JsonRpcClient>(
            jsonrpc::ClientOptions{.url = "https://127.0.0.1:1/vantic.cgi"});
    }
};

// A host without an entry compares as if it had confirmed an empty dataset: there is nothing to
// deliver when the new one is empty too.
TEST_F(ControllerStateTable, HostWithoutEntryHasChangedForEveryDatasetButTheEmptyOne) {
    EXPECT_TRUE(updater.has_changed_controller_data("10.0.0.1", dataset));
    EXPECT_FALSE(updater.has_changed_controller_data("10.0.0.1", ControllerDataset()));
    EXPECT_TRUE(updater.controller_states().empty()) << "a comparison creates no entry";
}

TEST_F(ControllerStateTable, ConfirmedDatasetIsUnchangedWhateverTheMemberOrder) {
    updater.set_controller_data("10.0.0.1", dataset);
    json::object reordered = site;
    json::object& models = reordered.at("models").as_object();
    // The rows and their fields in another order, the models as well.
    json::object reversed_models;
    // Boost.JSON objects keep the order of insertion, so inserting from the back reverses them.
    // The iterator steps back before it is used, because end() refers to no element.
    for (auto model = models.end(); model != models.begin();) {
        --model;
        json::array rows;
        for (auto entry = model->value().as_array().end(); entry != model->value().as_array().begin();) {
            --entry;
            json::object fields;
            for (auto field = entry->as_object().end(); field != entry->as_object().begin();) {
                --field;
                // Only the order of the fields changes. A list inside a field, such as the values
                // of the floor, is copied as it stands, since its order counts.
                fields.emplace(field->key(), field->value());
            }
            rows.push_back(std::move(fields));
        }
        reversed_models.emplace(model->key(), std::move(rows));
    }
    // models refers into the copied site, so this assignment replaces its models. It has to wait
    // until the loops have read the old ones.
    models = std::move(reversed_models);
    EXPECT_FALSE(updater.has_changed_controller_data("10.0.0.1", assembled_dataset(reordered)));
}

TEST_F(ControllerStateTable, ListsCompareInOrderAndNumbersByValue) {
    updater.set_controller_data("10.0.0.1", dataset);
    struct Case {
        const char* name;
        std::function<void(json::object&)> change;
        // The answer expected from has_changed_controller_data, so true means that the controller
        // needs a delivery.
        bool expected;
    };
    // The site with the field of one row set to `value`.
    auto set = [](std::string_view model, std::string_view id, std::string_view field, json::value value) {
        // The inner function captures copies, because it runs only after set has returned. The
        // views it copies point to string literals, which live as long as the program.
        return [=](json::object& changed) { row(changed, model, id)[field] = value; };
    };
    // Values keep their order and their JSON kind, but numbers compare by value: 127, 127.0 and
    // the unsigned 127 are equal, while the text "127" differs. A null label and an unknown extra
    // field are changes as well.
    const std::vector<Case> cases{
        {"swapped values of the floor", set("PropertyValueSpecs", "1", "value", json::array{"2", "1", "3"}), true},
        {"one value less", set("PropertyValueSpecs", "1", "value", json::array{"1", "2"}), true},
        // The member lists of groups come sorted, whatever the order of the relations.
        {"relations in another order",
         [](json::object& changed) {
             // Reversing the relations names the members of group 10 as 3, 2, 1 instead of 1, 2,
             // 3. The assembled group is the same, so nothing has to be delivered.
             json::array& relations = changed.at("models").at("UserGroupRelations").as_array();
             std::reverse(relations.begin(), relations.end());
         },
         false},
        {"one member less",
         [](json::object& changed) { changed.at("models").at("UserGroupRelations").as_array().pop_back(); }, true},
        {"other label", set("AccessPoints", "1", "label", "Back door"), true},
        {"label null", set("AccessPoints", "1", "label", nullptr), true},
        {"a member more", set("AccessPoints", "1", "extra", 1), true},
        {"127 written as 127.0", set("TimeProfiles", "T", "weekdays", 127.0), false},
        {"127 as unsigned", set("TimeProfiles", "T", "weekdays", std::uint64_t{127}), false},
        {"127 written as text", set("TimeProfiles", "T", "weekdays", "127"), true},
        {"127.5", set("TimeProfiles", "T", "weekdays", 127.5), true},
    };
    for (const auto& c : cases) {
        // Every case starts from the unaltered site. Comparing leaves the confirmed dataset as it
        // is, so the cases do not affect each other.
        json::object changed = site;
        c.change(changed);
        EXPECT_EQ(updater.has_changed_controller_data("10.0.0.1", assembled_dataset(changed)),
                  c.expected)
            << c.name;
    }
}

TEST_F(ControllerStateTable, NullHostAndEmptyHostAreDifferentEntries) {
    updater.set_controller_data(quarnsync::ControllerHost(), dataset);
    EXPECT_FALSE(updater.has_changed_controller_data(quarnsync::ControllerHost(), dataset));
    EXPECT_TRUE(updater.has_changed_controller_data(quarnsync::ControllerHost(""), dataset));
    // The entry is the one of the null host. Asking about the empty name did not add another.
    EXPECT_EQ(updater.controller_states().size(), 1u);
}

// A confirmed dataset points into the prepared maps of its table; an equal
// dataset of a later table takes its place, so that earlier maps are let go.
TEST_F(ControllerStateTable, UnchangedDatasetOfALaterTableTakesThePlaceOfTheConfirmedOne) {
    updater.set_controller_data("10.0.0.1", dataset);
    quarnsync::ControllerTable table;
    // Assembling the same site again gives equal content in new maps, as a later pass would.
    table.push_back({quarnsync::ControllerHost("10.0.0.1"), assembled_dataset(site)});

    updater.update_controllers(table);

    const quarnsync::ControllerDataset& kept = updater.controller_states().at("10.0.0.1").data;
    ASSERT_EQ(kept.member("accesspoints").size(), 1u);
    // Elements of equal content from different tables would not compare equal here, so this shows
    // that the entry now points into the maps of the new table.
    EXPECT_EQ(kept.member("accesspoints")[0], table[0].dataset.member("accesspoints")[0]);
    EXPECT_EQ(updater.job_runner().size(), 0u) << "nothing to deliver";
}

TEST_F(ControllerStateTable, EntryCreatedByDataAloneHasNoClient) {
    updater.set_controller_data("10.0.0.1", dataset);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), nullptr);
    // Null comes back both for an entry without a client and for a host without an entry, so it
    // does not tell the two apart.
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.2"), nullptr);
}

TEST_F(ControllerStateTable, EntryCreatedByClientAloneHasNothingConfirmed) {
    const auto first = client();
    updater.set_controller_rpc("10.0.0.1", first);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), first);
    EXPECT_TRUE(updater.controller_states().at("10.0.0.1").data.empty());
    // An entry that holds only a client still counts as having confirmed nothing.
    EXPECT_TRUE(updater.has_changed_controller_data("10.0.0.1", dataset));

    // Each member changes on its own.
    updater.set_controller_data("10.0.0.1", dataset);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), first);
    const auto second = client();
    updater.set_controller_rpc("10.0.0.1", second);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), second);
    // A new client leaves the confirmed dataset in place, so replacing a connection does not cause
    // another delivery.
    EXPECT_FALSE(updater.has_changed_controller_data("10.0.0.1", dataset));
}

TEST(UpdaterInterface, VersionOfTheControllerInterface) { EXPECT_EQ(Updater::INTERFACE_VERSION, "1.0"); }

struct RetryCase {
    const char* name;
    // Held as an exception pointer so that one table can carry unrelated types, even a thrown int.
    std::exception_ptr failure;
    bool retried;
};

class RetryPredicate : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryPredicate, RetriesAllButProtocolErrors) {
    // The predicate is static and looks at the failure alone, so no updater is needed.
    EXPECT_EQ(Updater::should_retry_for_exception(GetParam().failure), GetParam().retried);
}

// Codes from -32768 to -32000, which JSON-RPC reserves, are not retried. The cases take both ends
// of the range and the codes next to them, -32769 and -31999, which are retried like transport
// failures, application codes and anything that is no JSON-RPC error.
INSTANTIATE_TEST_SUITE_P(
    Failures, RetryPredicate,
    ::testing::Values(
        RetryCase{"MethodNotFound", std::make_exception_ptr(jsonrpc::MethodNotFound()), false},
        RetryCase{"ServerErrorLowEnd", std::make_exception_ptr(jsonrpc::ServerError(-32099, "busy")), false},
        RetryCase{"ServerErrorHighEnd", std::make_exception_ptr(jsonrpc::ServerError(-32000, "busy")), false},
        RetryCase{"LowestReservedCode", std::make_exception_ptr(jsonrpc::JsonRpcError(-32768)), false},
        RetryCase{"BelowReservedRange", std::make_exception_ptr(jsonrpc::JsonRpcError(-32769)), true},
        RetryCase{"AboveReservedRange", std::make_exception_ptr(jsonrpc::JsonRpcError(-31999)), true},
        RetryCase{"ApplicationCode", std::make_exception_ptr(jsonrpc::JsonRpcError(1, "locked")), true},
        RetryCase{"ConnectionFailure",
                  std::make_exception_ptr(jsonrpc::TransportError(jsonrpc::TransportError::Kind::connection,
                                                                  "cannot connect to 10.0.0.1:443")),
                  true},
        RetryCase{"HttpStatus",
                  std::make_exception_ptr(
                      jsonrpc::TransportError(jsonrpc::TransportError::Kind::http_status, "401", 401)),
                  true},
        RetryCase{"MaxAttempts",
                  std::make_exception_ptr(quarnsync::MaxAttemptsError("Max number of attempts reached (x)")),
                  true},
        RetryCase{"AnyOtherFailure", std::make_exception_ptr(std::runtime_error("missing controllerid")), true},
        RetryCase{"NotEvenAnException", std::make_exception_ptr(42), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
