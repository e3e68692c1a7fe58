#include "quarnsync/delivery/updater.hpp"

#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "quarnsync/jobs/retry_handler.hpp"
#include "vantic/extension.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using quarnsync::Updater;

json::object parse_object(std::string_view text) { return json::parse(text).as_object(); }

// Nothing here reaches a server: the extension's client is never used.
class ControllerStateTable : public ::testing::Test {
protected:
    boost::asio::io_context io;
    vantic::BaseExtension extension{io.get_executor(), "http://127.0.0.1:1", "test", ""};
    Updater updater{io.get_executor(), extension.get_rpc(), quarnsync::UpdaterOptions()};

    const json::object dataset = parse_object(R"({
        "accesspoints": {"1": {"id": "1", "label": "Main door"}},
        "groups": {"10": {"id": "10", "userIds": ["1", "2", "3"]}},
        "holidays": [{"date": "2024-12-25"}, {"date": "2024-12-26"}],
        "timeprofiles": {"0": {"id": "0", "label": "always", "weekdays": 127}}
    })");

    static std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> client() {
        return std::make_shared<jsonrpc::synchronous::JsonRpcClient>(
            jsonrpc::ClientOptions{.url = "https://127.0.0.1:1/vantic.cgi"});
    }
};

TEST_F(ControllerStateTable, HostWithoutEntryHasChangedForEveryDatasetButTheEmptyOne) {
    EXPECT_TRUE(updater.has_changed_controller_data("10.0.0.1", dataset));
    EXPECT_FALSE(updater.has_changed_controller_data("10.0.0.1", json::object{}));
    EXPECT_TRUE(updater.controller_states().empty()) << "a comparison creates no entry";
}

TEST_F(ControllerStateTable, ConfirmedDatasetIsUnchangedWhateverTheMemberOrder) {
    updater.set_controller_data("10.0.0.1", dataset);
    const json::object reordered = parse_object(R"({
        "timeprofiles": {"0": {"weekdays": 127, "label": "always", "id": "0"}},
        "holidays": [{"date": "2024-12-25"}, {"date": "2024-12-26"}],
        "groups": {"10": {"userIds": ["1", "2", "3"], "id": "10"}},
        "accesspoints": {"1": {"label": "Main door", "id": "1"}}
    })");
    EXPECT_FALSE(updater.has_changed_controller_data("10.0.0.1", reordered));
}

TEST_F(ControllerStateTable, ListsCompareInOrderAndNumbersByValue) {
    updater.set_controller_data("10.0.0.1", dataset);
    struct Case {
        const char* name;
        json::object changed;
        bool expected;
    };
    // The dataset with one member, found by its parent's pointer, set to `value`.
    auto variant = [&](std::string_view parent, std::string_view key, json::value value) {
        json::value copy = dataset;
        copy.at_pointer(parent).as_object()[key] = std::move(value);
        return copy.as_object();
    };
    const std::vector<Case> cases{
        {"swapped userIds", variant("/groups/10", "userIds", json::array{"2", "1", "3"}), true},
        {"one userId less", variant("/groups/10", "userIds", json::array{"1", "2"}), true},
        {"other label", variant("/accesspoints/1", "label", "Back door"), true},
        {"label null", variant("/accesspoints/1", "label", nullptr), true},
        {"a member more", variant("/accesspoints/1", "extra", 1), true},
        {"127 written as 127.0", variant("/timeprofiles/0", "weekdays", 127.0), false},
        {"127 as unsigned", variant("/timeprofiles/0", "weekdays", std::uint64_t{127}), false},
        {"127 written as text", variant("/timeprofiles/0", "weekdays", "127"), true},
        {"127.5", variant("/timeprofiles/0", "weekdays", 127.5), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater.has_changed_controller_data("10.0.0.1", c.changed), c.expected) << c.name;
    }
}

TEST_F(ControllerStateTable, NullHostAndEmptyHostAreDifferentEntries) {
    updater.set_controller_data(quarnsync::ControllerHost(), dataset);
    EXPECT_FALSE(updater.has_changed_controller_data(quarnsync::ControllerHost(), dataset));
    EXPECT_TRUE(updater.has_changed_controller_data(quarnsync::ControllerHost(""), dataset));
    EXPECT_EQ(updater.controller_states().size(), 1u);
}

// A confirmed dataset points into the prepared maps of its table; an equal
// dataset of a later table takes its place, so that earlier maps are let go.
TEST_F(ControllerStateTable, UnchangedDatasetOfALaterTableTakesThePlaceOfTheConfirmedOne) {
    json::object confirmed = dataset;
    confirmed["properties"] = parse_object(R"({
        "1": {"id": "1", "path": ["Properties", "Controller"]},
        "2": {"id": "2", "path": ["Properties", "Controller", "ID"]},
        "3": {"id": "3", "path": ["Properties", "Controller", "AOHash"]},
        "4": {"id": "4", "path": ["Properties", "Controller", "Host"]},
        "5": {"id": "5", "path": ["Properties", "Controller", "Password"]},
        "6": {"id": "6", "path": ["Properties", "Controller", "AOID"]}})");
    updater.set_controller_data("10.0.0.1", confirmed);
    quarnsync::ControllerTable table;
    table.push_back({quarnsync::ControllerHost("10.0.0.1"), quarnsync::ControllerDataset(confirmed)});

    updater.update_controllers(table);

    const quarnsync::ControllerDataset& kept = updater.controller_states().at("10.0.0.1").data;
    ASSERT_EQ(kept.member("accesspoints").size(), 1u);
    EXPECT_EQ(kept.member("accesspoints")[0], table[0].dataset.member("accesspoints")[0]);
    EXPECT_EQ(updater.job_runner().size(), 0u) << "nothing to deliver";
}

TEST_F(ControllerStateTable, EntryCreatedByDataAloneHasNoClient) {
    updater.set_controller_data("10.0.0.1", dataset);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), nullptr);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.2"), nullptr);
}

TEST_F(ControllerStateTable, EntryCreatedByClientAloneHasNothingConfirmed) {
    const auto first = client();
    updater.set_controller_rpc("10.0.0.1", first);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), first);
    EXPECT_TRUE(updater.controller_states().at("10.0.0.1").data.empty());
    EXPECT_TRUE(updater.has_changed_controller_data("10.0.0.1", dataset));

    // Each member changes on its own.
    updater.set_controller_data("10.0.0.1", dataset);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), first);
    const auto second = client();
    updater.set_controller_rpc("10.0.0.1", second);
    EXPECT_EQ(updater.get_controller_rpc("10.0.0.1"), second);
    EXPECT_FALSE(updater.has_changed_controller_data("10.0.0.1", dataset));
}

TEST(UpdaterInterface, VersionOfTheControllerInterface) { EXPECT_EQ(Updater::INTERFACE_VERSION, "1.0"); }

struct RetryCase {
    const char* name;
    std::exception_ptr failure;
    bool retried;
};

class RetryPredicate : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryPredicate, RetriesAllButProtocolErrors) {
    EXPECT_EQ(Updater::should_retry_for_exception(GetParam().failure), GetParam().retried);
}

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
