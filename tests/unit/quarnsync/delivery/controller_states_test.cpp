/*
 * Checks the table that keeps, for each controller host, the confirmed dataset or its digest and
 * the clients that talk to the controller. Confirming a dataset and asking for the place of a
 * nonblocking client create an entry, while renewing and detaching only touch one that exists. The
 * comparison has to give the same answer whether the entry holds the records or the digest. No
 * test here contacts a controller.
 */
#include "quarnsync/delivery/controller_states.hpp"

#include "jsonrpc/asynchronous/client.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "support/assembled_site.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace {

using quarnsync::ControllerDataset;
using quarnsync::ControllerHost;
using quarnsync::ControllerStates;
using testing_support::assembled_dataset;

// The main door, whose reader Ann may pass at office hours.
constexpr const char* site_text = R"({"models": {
    "AccessPoints": [{"id": "1", "label": "Main door", "function": 2}],
    "AuthorizationPoints": [{"id": "3", "accessPointId": "1"}],
    "UsersGroups": [{"id": "7", "class": 1, "label": "Ann"}],
    "TimeProfiles": [{"id": "T", "label": "office", "weekdays": 31}],
    "Rights": [{"id": "1", "userId": "7", "authorizationPointId": "3", "timeProfileId": "T"}]}})";

// Every call assembles new records from the same text, which gives datasets of equal content that
// are still distinct objects.
ControllerDataset site_dataset() { return assembled_dataset(site_text); }

// What the dispatch pass does to the table besides confirming and comparing.
class ControllerStateEntries : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts with an empty table.
    ControllerStates states;
    const ControllerDataset dataset = site_dataset();
};

TEST_F(ControllerStateEntries, RenewingOrDetachingCreatesNoEntry) {
    states.renew_controller_data(ControllerHost("10.0.0.1"), dataset);
    states.detach_controller_data(ControllerHost("10.0.0.1"));
    EXPECT_TRUE(states.entries().empty());
    // The host still counts as changed, so a renewal by itself does not pass for a confirmation.
    EXPECT_TRUE(states.has_changed_controller_data(ControllerHost("10.0.0.1"), dataset));
}

TEST_F(ControllerStateEntries, RenewedDatasetTakesThePlaceOfTheConfirmedOne) {
    states.set_controller_data(ControllerHost("10.0.0.1"), dataset);
    // Equal in content to the confirmed dataset, but with records of its own.
    const ControllerDataset equal = site_dataset();
    states.renew_controller_data(ControllerHost("10.0.0.1"), equal);

    const ControllerDataset& kept = states.entries().at("10.0.0.1").data;
    // Both datasets come from the same text, so only the identity of the records can tell them
    // apart. The entry must now hold those of the later dataset and no longer those of the first.
    EXPECT_EQ(kept.member("accesspoints")[0], equal.member("accesspoints")[0]);
    EXPECT_NE(kept.member("accesspoints")[0], dataset.member("accesspoints")[0]);
}

// A controller that stays behind keeps only the digest of what it confirmed;
// the comparison reads the same from it.
TEST_F(ControllerStateEntries, DetachedDatasetStaysConfirmedAsItsDigest) {
    states.set_controller_data(ControllerHost("10.0.0.1"), dataset);
    states.detach_controller_data(ControllerHost("10.0.0.1"));
    const ControllerStates::State& state = states.entries().at("10.0.0.1");
    EXPECT_TRUE(state.data.empty()) << "the records are let go";
    ASSERT_TRUE(state.digest.has_value());

    // Models and fields stand in another order and 31 is written as 31.0. The digest must not
    // depend on either.
    const ControllerDataset reordered = assembled_dataset(R"({"models": {
        "TimeProfiles": [{"weekdays": 31.0, "id": "T", "label": "office"}],
        "Rights": [{"id": "1", "userId": "7", "authorizationPointId": "3", "timeProfileId": "T"}],
        "UsersGroups": [{"id": "7", "class": 1, "label": "Ann"}],
        "AuthorizationPoints": [{"accessPointId": "1", "id": "3"}],
        "AccessPoints": [{"label": "Main door", "function": 2, "id": "1"}]}})");
    // Differs from the confirmed dataset in one label only, "Side door" for "Main door".
    const ControllerDataset renamed = assembled_dataset(R"({"models": {
        "AccessPoints": [{"id": "1", "label": "Side door", "function": 2}],
        "AuthorizationPoints": [{"id": "3", "accessPointId": "1"}],
        "UsersGroups": [{"id": "7", "class": 1, "label": "Ann"}],
        "TimeProfiles": [{"id": "T", "label": "office", "weekdays": 31}],
        "Rights": [{"id": "1", "userId": "7", "authorizationPointId": "3", "timeProfileId": "T"}]}})");
    // The memo is optional, as the first comparison shows. The next two share one, and the answer
    // for the reordered dataset must not carry over to the renamed one.
    quarnsync::ComparisonMemo memo;
    EXPECT_FALSE(states.has_changed_controller_data(ControllerHost("10.0.0.1"), dataset));
    EXPECT_FALSE(states.has_changed_controller_data(ControllerHost("10.0.0.1"), reordered, &memo));
    EXPECT_TRUE(states.has_changed_controller_data(ControllerHost("10.0.0.1"), renamed, &memo));
    // The data of the entry is empty after detaching, so a comparison with it alone would call the
    // empty dataset unchanged. The digest has to decide.
    EXPECT_TRUE(states.has_changed_controller_data(ControllerHost("10.0.0.1"), ControllerDataset()));

    // A confirmation brings the dataset back in place of the digest.
    states.set_controller_data(ControllerHost("10.0.0.1"), renamed);
    EXPECT_FALSE(states.entries().at("10.0.0.1").digest.has_value());
    EXPECT_FALSE(states.has_changed_controller_data(ControllerHost("10.0.0.1"), renamed));
}

// Parallel deliveries keep a client of their own next to the blocking one.
TEST_F(ControllerStateEntries, NonblockingClientPlaceCreatesAnEntryWithNothingConfirmed) {
    boost::asio::io_context io;
    // Taken by reference: the assignment further down writes through it into the table. A plain
    // auto would fill a copy and leave the entry without its client.
    auto& place = states.nonblocking_controller_rpc(ControllerHost("10.0.0.1"));
    EXPECT_EQ(place, nullptr);
    // Asking for the place is enough to create the entry, unlike renewing or detaching.
    ASSERT_EQ(states.entries().size(), 1u);
    EXPECT_TRUE(states.entries().at("10.0.0.1").data.empty());

    const auto client = std::make_shared<jsonrpc::asynchronous::JsonRpcClient>(
        io.get_executor(), jsonrpc::ClientOptions{.url = "https://127.0.0.1:1/vantic.cgi"});
    place = client;
    EXPECT_EQ(states.nonblocking_controller_rpc(ControllerHost("10.0.0.1")), client);
    // The blocking client has a place of its own, which stays null although the entry exists.
    EXPECT_EQ(states.get_controller_rpc(ControllerHost("10.0.0.1")), nullptr);
}

TEST_F(ControllerStateEntries, RemoveForgetsOneHostWithItsDataAndClients) {
    const auto client = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(
        jsonrpc::ClientOptions{.url = "https://127.0.0.1:1/vantic.cgi"});
    states.set_controller_data(ControllerHost("10.0.0.1"), dataset);
    states.set_controller_rpc(ControllerHost("10.0.0.1"), client);
    states.set_controller_data(ControllerHost("10.0.0.2"), dataset);
    // A default-constructed host is a key of its own, and removing a named host must leave it
    // alone.
    states.set_controller_data(ControllerHost(), dataset);

    states.remove(ControllerHost("10.0.0.1"));
    // This host has no entry, and removing it changes nothing: three entries were made and one is
    // gone, so two remain.
    states.remove(ControllerHost("10.0.0.3"));

    EXPECT_EQ(states.entries().size(), 2u);
    // A removed host compares like one never seen: the dataset it had confirmed counts as changed
    // again.
    EXPECT_TRUE(states.has_changed_controller_data(ControllerHost("10.0.0.1"), dataset));
    EXPECT_EQ(states.get_controller_rpc(ControllerHost("10.0.0.1")), nullptr);
    EXPECT_FALSE(states.has_changed_controller_data(ControllerHost("10.0.0.2"), dataset));
    EXPECT_FALSE(states.has_changed_controller_data(ControllerHost(), dataset));
}

}  // namespace
