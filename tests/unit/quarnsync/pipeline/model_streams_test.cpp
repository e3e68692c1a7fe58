/*
 * Runs create_model_stream() against the fixture's local server: one fetch when the loop first
 * runs, another for each batch of changes that names the model, and an end at the first failed
 * one. The tests subscribe, call run() for the start fetch and, where refetches matter, go on with
 * notify(). They then compare the calls the server got with the rows the subscribers saw.
 */
#include "quarnsync/pipeline/model_streams.hpp"

#include "pipeline_fixture.hpp"
#include "support/rx_loop.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using Names = std::vector<std::string>;
using testing_support::Recorder;

class ModelStream : public fixtures::PipelineTest {
protected:
    // Runs after `codes` below is initialised; the rows are still in time because nothing is
    // fetched before the loop runs.
    ModelStream() { set_model("Codes", json::array{json::object{{"id", "1"}, {"code", "1234"}}}); }

    rx::Observable<Rows> codes = create_model_stream(events, rpc, "Codes", {}, {"id", "code"});
};

TEST_F(ModelStream, OneFetchAtStartReachesEverySubscriber) {
    Recorder<Rows> first;
    Recorder<Rows> second;
    first.subscribe(codes, scheduler);
    second.subscribe(codes, scheduler);
    EXPECT_TRUE(fetched().empty()) << "nothing is fetched before the loop runs";
    run();

    EXPECT_EQ(fetched(), Names{"Codes"});
    EXPECT_EQ(calls("Vantic.getModel").at(0), json::parse(R"(["Codes", {}, ["id", "code"]])"));
    EXPECT_EQ(logged("Data fetching: Codes"), 1u);
    ASSERT_EQ(first.values.size(), 1u);
    ASSERT_EQ(second.values.size(), 1u);
    EXPECT_EQ(first.values[0], second.values[0]);
    EXPECT_EQ(first.values[0]->to_json(), json::parse(R"([{"id": "1", "code": "1234"}])"));
}

TEST_F(ModelStream, RefetchesOnceForEachBatchThatNamesTheModel) {
    Recorder<Rows> seen;
    seen.subscribe(codes, scheduler);
    run();
    // Leaves the start fetch out of the count below, while `seen` keeps its value: two fetches,
    // but three values.
    forget_calls();

    set_model("Codes", json::array{json::object{{"id", "2"}}});
    notify({"Rights", "Codes", "Media", "Codes"});
    // Names must match whole and in case, so this batch causes no fetch.
    notify({"Rights", "AuthorizationPointRelations", "codes"});
    notify({"Codes"});

    EXPECT_EQ(fetched(), (Names{"Codes", "Codes"}));
    ASSERT_EQ(seen.values.size(), 3u);
    EXPECT_EQ(seen.values[1]->to_json(), json::parse(R"([{"id": "2"}])"));
    EXPECT_TRUE(seen.errors.empty());
}

// Rows written exactly as the last fetch's come as the last fetch's value;
// anything that reads differently (another member order, 1.0 for 1) is new.
TEST_F(ModelStream, RowsFetchedAgainUnchangedAreTheLastFetchsValue) {
    Recorder<Rows> seen;
    seen.subscribe(codes, scheduler);
    run();
    notify({"Codes"});
    set_model("Codes", json::array{json::object{{"code", "1234"}, {"id", "1"}}});
    notify({"Codes"});
    set_model("Codes", json::array{json::object{{"code", "1234"}, {"id", 1.0}}});
    notify({"Codes"});
    notify({"Codes"});

    // An unchanged fetch is emitted too: one value from the start and one from each of the four
    // notifications.
    ASSERT_EQ(seen.values.size(), 5u);
    EXPECT_EQ(seen.values[1], seen.values[0]);
    // JSON objects compare equal whatever their member order, so only comparing the Rows
    // themselves shows that this value is new.
    EXPECT_NE(seen.values[2], seen.values[1]);
    EXPECT_EQ(seen.values[2]->to_json(), json::parse(R"([{"code": "1234", "id": "1"}])"));
    EXPECT_NE(seen.values[3], seen.values[2]);
    EXPECT_EQ(seen.values[4], seen.values[3]);
}

// An empty `error` makes the server answer `result`, even a null one; that is what sets the Null
// case apart from ErrorResponse.
struct FetchFailure {
    std::string name;
    json::value result;  // answered instead of the rows
    std::string error;   // or this error response
    std::string expected_text;
};

class ModelStreamFailure : public ModelStream, public ::testing::WithParamInterface<FetchFailure> {};

TEST_P(ModelStreamFailure, EndsTheStreamOnceAndFetchesNoMore) {
    Recorder<Rows> seen;
    seen.subscribe(codes, scheduler);
    run();
    // Set after the start fetch, so the stream has given one good value before it fails.
    answer_instead("Vantic.getModel", GetParam().result, GetParam().error);
    notify({"Codes"});
    // Would cause a third fetch if the stream still listened.
    notify({"Codes"});

    EXPECT_EQ(fetched(), (Names{"Codes", "Codes"}));
    EXPECT_EQ(seen.values.size(), 1u);
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_NE(testing_support::what(seen.errors[0]).find(GetParam().expected_text), std::string::npos)
        << testing_support::what(seen.errors[0]);
    EXPECT_EQ(changes.observer_count(), 0u) << "the batching left the change subject";
}

// The messages count rows from 1, so the bad record at index 1 is row 2. `name` becomes part of
// the test name and has to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Results, ModelStreamFailure,
    ::testing::Values(FetchFailure{"ErrorResponse", nullptr, "database locked", "database locked"},
                      FetchFailure{"NotAList", json::object{{"id", "1"}}, "", "Codes: result is not a list of records"},
                      FetchFailure{"Null", nullptr, "", "Codes: result is not a list of records: null"},
                      FetchFailure{"NotARecord", json::array{json::object{{"id", "1"}}, json::array{5}}, "",
                                   "Codes: row 2 is not a record: [5]"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarnsync
