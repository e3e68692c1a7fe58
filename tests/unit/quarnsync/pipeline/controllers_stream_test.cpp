/*
 * Runs the prepared streams, and the controllers stream built on them, against models the fixture
 * serves, and counts what they ask for, log and emit. A test sets the rows, subscribes a recorder,
 * runs the loop for the first fetch, then calls notify() with one batch of changed model names and
 * compares the totals. Those totals show whether several consumers share one fetch and one
 * preparation, and whether a batch refetches just the models it names. The failure tests check
 * that an error arrives once and that nothing is fetched afterwards.
 */
#include "quarnsync/pipeline/controllers_stream.hpp"

#include "pipeline_fixture.hpp"
#include "rx/combine.hpp"
#include "support/rx_loop.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using Names = std::vector<std::string>;
using testing_support::Recorder;

class PreparedStreams : public fixtures::PipelineTest {
protected:
    PreparedStreams() {
        // Function 2 has a name in the mapping set below, "Controller", while 7 has none, so the
        // two rows cover both a found and a missing function name.
        set_model("AccessPoints", json::array{json::object{{"id", "1"}, {"label", "Gate"}, {"function", 2}},
                                              json::object{{"id", "2"}, {"label", "Door"}, {"function", 7}}});
        set_model("AuthorizationPoints",
                  json::array{json::object{{"id", "5"}, {"accessPointId", "1"}},
                              json::object{{"id", "6"}, {"accessPointId", "1"}}});
        set_model("UsersGroups", json::array{json::object{{"id", "1"}, {"label", "Ann"}, {"class", 1}},
                                             json::object{{"id", "10"}, {"label", "Staff"}, {"class", 2}}});
        set_model("UserGroupRelations",
                  json::array{json::object{{"id", "1"}, {"parentId", "10"}, {"childId", "1"}}});
        set_mapping(json::object{{"1", "Door"}, {"2", "Controller"}});
    }

    // The three consumers of the users and groups: the rights, the user and
    // group property split, and the assembly (here the stream itself).
    void subscribe_users_groups_consumers(Recorder<std::tuple<GroupedRights, Records, SharedUsersGroups>>& seen) {
        const AuthpointsStreams authpoints = create_authpoints_streams(events, rpc);
        // One stream object goes to the three consumers. Creating it again for one of them would
        // give that consumer a source of its own, and the counts of one preparation per fetch
        // would no longer hold.
        const auto users_groups = create_users_groups_stream(events, rpc);
        seen.subscribe(
            rx::combine_latest(create_accesspoint_rights_stream(events, rpc, authpoints.authpoints, users_groups),
                               create_properties_stream(events, rpc, users_groups),
                               users_groups),
            scheduler);
    }
};

TEST_F(PreparedStreams, FunctionNamesAreFetchedOnceAndOnlyAccessPointsAreRefetched) {
    Recorder<Records> accesspoints;
    accesspoints.subscribe(create_accesspoints_stream(events, rpc), scheduler);
    run();
    notify({"AccessPoints"});
    // Neither name leads to a fetch or a new value here: the function names were read at the start
    // and are kept, so the totals stay at two fetches and two values.
    notify({"AccessPointFunction", "SystemPropertyData"});

    EXPECT_EQ(calls("Vantic.getMapping"), std::vector<json::value>{json::array{"AccessPointFunction"}});
    EXPECT_EQ(fetched(), (Names{"AccessPoints", "AccessPoints"}));
    EXPECT_EQ(calls("Vantic.getModel").at(0), json::parse(R"(["AccessPoints", {}, ["id", "label", "function"]])"));
    ASSERT_EQ(accesspoints.values.size(), 2u);
    EXPECT_EQ(accesspoints.values[1]->at("1").at("functionName"), "Controller");
    // Function 7 is not in the mapping: the record is kept, with an empty name, and the stream
    // does not fail.
    EXPECT_EQ(accesspoints.values[1]->at("2").at("functionName"), "");
}

TEST_F(PreparedStreams, OneAuthorizationPointFetchFeedsBothMaps) {
    const AuthpointsStreams streams = create_authpoints_streams(events, rpc);
    Recorder<Records> by_id;
    Recorder<Records> by_accesspoint;
    by_id.subscribe(streams.authpoints, scheduler);
    by_accesspoint.subscribe(streams.accesspoint_authpoints, scheduler);
    run();
    notify({"AuthorizationPoints"});

    // One fetch at the start and one for the notification. Without sharing, the two subscribers
    // would cause four.
    EXPECT_EQ(fetched(), (Names{"AuthorizationPoints", "AuthorizationPoints"}));
    ASSERT_EQ(by_id.values.size(), 2u);
    ASSERT_EQ(by_accesspoint.values.size(), 2u);
    EXPECT_EQ(by_id.values[0]->at("6").at("accessPointId"), "1");
    // Points 5 and 6 both name access point 1, so the second map holds them together under "1",
    // while the first is keyed by their own ids.
    EXPECT_EQ(by_accesspoint.values[0]->at("1").as_object().size(), 2u);
}

// The rights, the user and group property split and the assembly all read the
// users and groups; they are prepared once per fetch all the same.
TEST_F(PreparedStreams, UsersAndGroupsArePreparedOncePerFetchForAllConsumers) {
    Recorder<std::tuple<GroupedRights, Records, SharedUsersGroups>> seen;
    subscribe_users_groups_consumers(seen);
    run();
    EXPECT_EQ(logged("prepare_users_groups"), 1u);
    notify({"UsersGroups"});

    EXPECT_EQ(logged("prepare_users_groups"), 2u);
    const Names models = fetched();
    EXPECT_EQ(std::count(models.begin(), models.end(), "UsersGroups"), 2);
    // The batch named only UsersGroups, so the second preparation combines the new users and
    // groups with the relations fetched at the start.
    EXPECT_EQ(std::count(models.begin(), models.end(), "UserGroupRelations"), 1);
    // The number of tuples is left open, because combine_latest can emit more than once when one
    // source feeds several of its inputs.
    EXPECT_FALSE(seen.values.empty());
    EXPECT_TRUE(seen.errors.empty());
}

TEST_F(PreparedStreams, AFailureOfTheSharedUsersAndGroupsReachesTheSubscriberOnce) {
    Recorder<std::tuple<GroupedRights, Records, SharedUsersGroups>> seen;
    subscribe_users_groups_consumers(seen);
    run();
    // The only group is 10, so a parent 99 breaks the preparation although the fetch itself
    // succeeds.
    set_model("UserGroupRelations",
              json::array{json::object{{"id", "7"}, {"parentId", "99"}, {"childId", "10"}}});
    notify({"UserGroupRelations"});
    // Clears the recorded calls, so that the check for no fetches covers only the batch sent after
    // the failure.
    forget_calls();
    notify({"UsersGroups", "Rights", "UserPropertyData"});

    // The failed source feeds three inputs of the combination, yet the subscriber must see a
    // single error.
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(testing_support::what(seen.errors[0]),
              R"(UserGroupRelations row '7': field 'parentId' names "99", which is not a group)");
    EXPECT_TRUE(fetched().empty()) << "nothing is fetched after a failure";
    // The failure must also release the subscriptions to the change notifications, or later
    // batches would still reach a finished pipeline.
    EXPECT_EQ(changes.observer_count(), 0u);
}

TEST_F(PreparedStreams, DefaultHolidayCalendarIsReadAgainOnlyForSystemPropertyData) {
    set_holiday_calendar(3);
    set_model("HolidayCalendars", json::array{json::object{{"id", "3"}, {"label", "Main"}}});
    // The field "Main" bears the label of calendar 3, the default one, which ties this holiday to
    // that calendar.
    set_model("Holidays", json::array{json::object{{"id", "1"},
                                                   {"Main", true},
                                                   {"startDate", "2024-12-25T00:00:00Z"},
                                                   {"endDate", "2024-12-26T00:00:00Z"}}});
    Recorder<Records> holidays;
    holidays.subscribe(create_holidays_stream(events, rpc), scheduler);
    run();
    notify({"SystemPropertyData"});
    notify({"Holidays"});

    EXPECT_EQ(calls("Vantic.getSystemProperty"),
              (std::vector<json::value>{json::array{"Regional/Holiday Calendar"},
                                        json::array{"Regional/Holiday Calendar"}}));
    EXPECT_EQ(logged("Data fetching: SystemPropertyData"), 0u);
    EXPECT_EQ(fetched(), (Names{"Holidays", "HolidayCalendars", "Holidays"}));
    // Three values from the start, the property change and the holiday change. The second one
    // reuses the holidays already fetched, which is why Holidays appears only twice above.
    ASSERT_EQ(holidays.values.size(), 3u);
    // The end is taken as exclusive: midnight on the 26th becomes the last second of the 25th,
    // written without the zone suffix.
    EXPECT_EQ(holidays.values[2]->at("1").at("endDate"), "2024-12-25T23:59:59");
}

// Every model the controllers read, in the order the pipeline first fetches them.
const Names observed_models{
    "AccessPoints",     "AuthorizationPoints", "Rights",          "UsersGroups",        "UserGroupRelations",
    "TimeProfiles",     "TimeSlots",           "Holidays",        "HolidayCalendars",   "Codes",
    "Media",            "Properties",          "PropertyValueSpecs", "UserPropertyData", "AccessPointPropertyData",
    "AuthPointPropertyData",
};

class ControllersStream : public PreparedStreams {
protected:
    // Call this before notify(): the later tests count from the one table that this first run
    // leaves.
    void start() {
        tables.subscribe(create_controllers_stream(events, rpc), scheduler);
        run();
    }

    Recorder<ControllerTablePtr> tables;
};

TEST_F(ControllersStream, StartFetchesEveryModelOnceAndAssemblesOneTable) {
    start();
    Names sorted_fetched = fetched();
    Names sorted_expected = observed_models;
    // Sorting ignores the fetch order but keeps duplicates, so a model fetched twice still fails
    // the comparison.
    std::sort(sorted_fetched.begin(), sorted_fetched.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted_fetched, sorted_expected);
    EXPECT_EQ(calls("Vantic.getMapping").size(), 1u);
    EXPECT_EQ(calls("Vantic.getSystemProperty").size(), 1u);
    EXPECT_EQ(logged("combine_controllers"), 1u);
    ASSERT_EQ(tables.values.size(), 1u) << (tables.errors.empty() ? "" : testing_support::what(tables.errors[0]));
    EXPECT_EQ(tables.values[0]->size(), 1u);
}

TEST_F(ControllersStream, ABatchFetchesItsModelsOnceAndAssemblesOnce) {
    start();
    forget_calls();
    // The repeated UsersGroups counts once and the relations between authorization points are not
    // fetched, so four names give two fetches.
    notify({"UsersGroups", "Rights", "UsersGroups", "AuthorizationPointRelations"});

    Names models = fetched();
    std::sort(models.begin(), models.end());
    EXPECT_EQ(models, (Names{"Rights", "UsersGroups"}));
    // forget_calls() leaves the log counts alone: one assembly from start() and one for this
    // batch.
    EXPECT_EQ(logged("combine_controllers"), 2u);
    EXPECT_EQ(tables.values.size(), 2u);
}

// A batch whose models come back unchanged is prepared and assembled from
// what the last batch left: the same table again, with every step's line.
TEST_F(ControllersStream, ABatchOfUnchangedModelsGivesTheLastTableAgain) {
    start();
    const std::size_t rights_lines = logged("prepare_rights");
    notify({"UsersGroups", "Rights"});
    ASSERT_EQ(tables.values.size(), 2u);
    // This compares the pointers, so the same table object is expected and not just one with equal
    // content.
    EXPECT_EQ(tables.values[1], tables.values[0]);
    EXPECT_GT(logged("prepare_rights"), rights_lines);
    EXPECT_EQ(logged("prepare_users_groups"), 2u);
    EXPECT_EQ(logged("combine_controllers"), 2u);

    // The code's owner is not among the users, yet changed rows alone are enough for a new table
    // object.
    set_model("Codes", json::array{json::object{{"id", "c9"}, {"userId", "nobody"}, {"code", "9"}}});
    notify({"Codes"});
    ASSERT_EQ(tables.values.size(), 3u);
    EXPECT_NE(tables.values[2], tables.values[1]);
}

TEST_F(ControllersStream, RelationsBetweenAuthorizationPointsFetchAndAssembleNothing) {
    start();
    forget_calls();
    notify({"AuthorizationPointRelations"});

    EXPECT_TRUE(fetched().empty());
    EXPECT_EQ(tables.values.size(), 1u);
}

TEST_F(ControllersStream, AFailingFetchEndsThePipelineOnce) {
    start();
    answer_instead("Vantic.getModel", nullptr, "database locked");
    // Two models are named while fetching fails, but only one error may come out.
    notify({"Codes", "Media"});
    forget_calls();
    notify({"Rights"});

    ASSERT_EQ(tables.errors.size(), 1u);
    EXPECT_EQ(testing_support::what(tables.errors[0]), "database locked");
    EXPECT_TRUE(fetched().empty());
    EXPECT_EQ(tables.values.size(), 1u);
}

// A failure of the subscriber itself is no pipeline failure: it leaves the
// loop callback that delivered the table, and the next batch is handled.
TEST_F(ControllersStream, AFailingSubscriberLeavesThePipelineRunning) {
    int delivered = 0;
    std::vector<std::exception_ptr> errors;
    const auto subscription = create_controllers_stream(events, rpc).subscribe(
        [&](const ControllerTablePtr&) {
            // The counter rises before the throw, so the failed delivery counts too and the next
            // batch brings it to 2.
            if (++delivered == 1) throw std::runtime_error("updater failed");
        },
        [&](std::exception_ptr error) { errors.push_back(error); }, scheduler);
    // An exception thrown in a handler leaves io_context::run(), so it surfaces here and not in
    // the error callback.
    EXPECT_THROW(loop.run(), std::runtime_error);
    loop.restart();
    notify({"Codes"});

    EXPECT_EQ(delivered, 2);
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace quarnsync
