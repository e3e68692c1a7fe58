#include "jsonrpc/answer_pace.hpp"

#include "jsonrpc/asynchronous/client.hpp"
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "support/coroutine_runner.hpp"
#include "support/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace jsonrpc {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::HttpServer;
using testing_support::response_of_size;
using testing_support::ScriptedResponse;

struct PaceCase {
    const char* name;
    std::chrono::milliseconds window;
    // (milliseconds since the start, bytes received in all by then)
    std::vector<std::pair<int, std::uint64_t>> observations;
    // The first observation that finds the answer too slow; none: it keeps the pace.
    std::optional<std::size_t> falls_short_at;
};

void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class AnswerPaceRule : public testing::TestWithParam<PaceCase> {};

TEST_P(AnswerPaceRule, AnUnfinishedAnswerMustBringTheFloorsShareInEveryWindow) {
    const PaceCase& c = GetParam();
    AnswerPace pace(c.window);
    const auto start = AnswerPace::Clock::time_point{} + 1h;
    std::optional<std::size_t> fell_short;
    for (std::size_t i = 0; i < c.observations.size() && !fell_short; ++i) {
        const auto [at, received] = c.observations[i];
        if (!pace.keeps_pace(start + std::chrono::milliseconds(at), received)) fell_short = i;
    }
    EXPECT_EQ(fell_short, c.falls_short_at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerPaceRule,
    testing::Values(
        // Before the first byte only the wait's own time-out applies.
        PaceCase{"NothingYet", 1000ms, {{0, 0}, {5000, 0}, {9000, 0}}, std::nullopt},
        PaceCase{"SmallAnswerWithinItsFirstWindow", 1000ms, {{400, 60}, {1300, 200}}, std::nullopt},
        // The window opens with the first byte, not with the request.
        PaceCase{"LateFirstByte", 1000ms, {{2500, 1}, {3400, 2}, {3500, 3}}, 2},
        PaceCase{"Trickle", 1000ms, {{0, 1}, {500, 2}, {999, 3}, {1000, 4}}, 3},
        PaceCase{"ShareMetRollsOn", 1000ms, {{0, 600}, {900, 1024}, {1500, 2100}, {2100, 3100}}, std::nullopt},
        PaceCase{"EachWindowNeedsItsOwnShare", 1000ms, {{0, 5000}, {1000, 5001}, {2000, 5002}}, 2},
        // What is seen only once a window has ended counts for the next one.
        PaceCase{"LateBurstCountsForTheNextWindow", 1000ms, {{0, 1}, {1000, 50000}}, 1},
        PaceCase{"SilenceClosesSeveralWindows", 1000ms, {{0, 2048}, {2500, 9000}}, 1},
        PaceCase{"ShortWindowShortShare", 100ms, {{0, 60}, {99, 103}, {198, 205}, {200, 206}}, 3},
        PaceCase{"LongWindowLongShare", 3600s, {{0, 1}, {3599999, 3686399}, {3600000, 3686400}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerPace, FailureNamesThePeerTheFloorAndTheWindow) {
    const TransportError failure = answer_too_slow("127.0.0.1:8332", AnswerPace(1500ms));
    EXPECT_EQ(failure.kind(), TransportError::Kind::timeout);
    EXPECT_STREQ(failure.what(), "answer from 127.0.0.1:8332 arrives too slowly: under 1 KiB/s over 1.5 s");
}

// Both transports against answers that trickle or flow, from a real local server.
enum class Transport { blocking, non_blocking };

void PrintTo(Transport transport, std::ostream* out) {
    *out << (transport == Transport::blocking ? "blocking" : "non-blocking");
}

struct ArrivalCase {
    const char* name;
    ScriptedResponse response;
    // The failure's text, with {port} and {url}; empty: the call is answered.
    std::string failure;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) { *out << c.name; }

// Headers at once, then the body a byte every half second.
ScriptedResponse trickled_body(std::string raw, std::size_t head) {
    return ScriptedResponse{.raw = std::move(raw), .pause_per_byte = 500ms, .at_once = head};
}

std::size_t head_size(const std::string& raw) { return raw.find("\r\n\r\n") + 4; }
// The head and the line that opens the first chunk.
std::size_t head_and_chunk_size(const std::string& raw) { return raw.find("\r\n", head_size(raw)) + 2; }

const std::string with_length = testing_support::answer_with_length(response_of_size(300));
const std::string in_chunks = testing_support::answer_in_chunks(response_of_size(300));
// 128 KiB in pieces of 1 KiB every 20 ms: some 50 KiB/s for about 2.6 s.
const std::string large = testing_support::answer_with_length(response_of_size(128 * 1024));

class AnswerArrival : public testing::TestWithParam<std::tuple<Transport, ArrivalCase>> {
protected:
    json::value call(double timeout) {
        const ClientOptions options{.url = server.url(), .timeout = timeout};
        if (std::get<0>(GetParam()) == Transport::blocking) {
            return std::make_shared<synchronous::JsonRpcClient>(options)->call("m");
        }
        boost::asio::io_context loop;
        auto client = std::make_shared<asynchronous::JsonRpcClient>(loop.get_executor(), options);
        return testing_support::run_coroutine(loop, client->call("m"));
    }

    HttpServer server;
};

TEST_P(AnswerArrival, TrickleIsGivenUpAfterAWindowAndANormalPaceIsReadToTheEnd) {
    const ArrivalCase& c = std::get<1>(GetParam());
    server.respond_with(c.response);
    const double timeout = 1;
    const auto start = std::chrono::steady_clock::now();
    if (c.failure.empty()) {
        EXPECT_TRUE(call(timeout).is_string());
        EXPECT_GT(std::chrono::steady_clock::now() - start, 1500ms) << "the answer outlasts the time-out";
        return;
    }
    try {
        call(timeout);
        FAIL() << "the call must be given up";
    } catch (const TransportError& failure) {
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(failure.kind(), TransportError::Kind::timeout);
        EXPECT_EQ(std::string(failure.what()),
                  fmt::format(fmt::runtime(c.failure), fmt::arg("port", server.port()), fmt::arg("url", server.url())));
        // A window of the time-out from the first byte, and the next byte that shows it.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 4s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerArrival,
    testing::Combine(
        testing::Values(Transport::blocking, Transport::non_blocking),
        testing::Values(
            ArrivalCase{"BodyWithLength", trickled_body(with_length, head_size(with_length)),
                        "answer from 127.0.0.1:{port} arrives too slowly: under 1 KiB/s over 1 s"},
            ArrivalCase{"BodyInChunks", trickled_body(in_chunks, head_and_chunk_size(in_chunks)),
                        "answer from 127.0.0.1:{port} arrives too slowly: under 1 KiB/s over 1 s"},
            // No header line is whole before the time-out: the wait itself ends it.
            ArrivalCase{"FromTheFirstByte", trickled_body(with_length, 0), "no answer from {url} within 1 s"},
            ArrivalCase{"NormalPace",
                        ScriptedResponse{
                            .raw = large, .pause_per_byte = 20ms, .piece_size = 1024, .at_once = head_size(large)},
                        ""})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Transport::blocking ? "Blocking" : "NonBlocking") +
               std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace jsonrpc
