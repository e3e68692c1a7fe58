/*
 * Tests the asynchronous JSON-RPC client against a local HTTP server that runs on its own thread.
 * A typical test scripts the server's answer, builds a client on the fixture's `loop` and drives a
 * call to completion with `run_coroutine`; it then checks the result or failure, and often the
 * requests and connection count the server recorded. A scripted answer stays in force until
 * replaced, so the order of `respond_with` and the calls matters. Raw answers cover closed,
 * truncated and oversized replies.
 */
#include "jsonrpc/asynchronous/client.hpp"

#include "jsonrpc/errors.hpp"
#include "support/address_space.hpp"
#include "support/coroutine_runner.hpp"
#include "support/http_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace jsonrpc::asynchronous {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing_support::HttpServer;
using testing_support::json_response;
using testing_support::response_of_size;
using testing_support::RecordedRequest;
using testing_support::run_coroutine;
using testing_support::ScriptedResponse;

// Returning the parameters as the result lets a test tell which request an answer belongs to.
ScriptedResponse echo_params(const RecordedRequest& request) {
    return json_response({{"jsonrpc", "2.0"}, {"result", request.json().at("params")}, {"id", nullptr}});
}

class AsyncClient : public testing::Test {
protected:
    std::shared_ptr<JsonRpcClient> client(ClientOptions options = {},
                                          std::shared_ptr<Session> session = nullptr) {
        if (options.url.empty()) options.url = server.url();
        return std::make_shared<JsonRpcClient>(loop.get_executor(), options, std::move(session));
    }

    // Declared before the server and so destroyed after it; clients are locals of the tests and
    // end before both.
    asio::io_context loop;
    HttpServer server;
};

TEST_F(AsyncClient, AwaitedCallSendsTheRequestObjectAndReturnsTheResult) {
    server.respond_with(echo_params);
    auto rpc = client({.auth = Auth{"rpc", "secret"}});
    const json::value result =
        run_coroutine(loop, (*rpc)["Vantic"]["getModel"](json::array{"Codes", json::object{}}));
    EXPECT_EQ(json::serialize(result), R"(["Codes",{}])");

    const RecordedRequest request = server.requests().at(0);
    const json::value parsed = request.json();
    const json::object& body = parsed.as_object();
    // Boost.JSON objects keep insertion order, so this checks the order in which the members were
    // sent as well as their names.
    std::string members;
    for (const auto& member : body) members += std::string(member.key()) + " ";
    EXPECT_EQ(members, "jsonrpc method params id ");
    EXPECT_EQ(body.at("method"), "Vantic.getModel");
    EXPECT_EQ(body.at("id").as_string().size(), 32u);
    EXPECT_EQ(request.header("Content-type"), "application/json-rpc");
    // The user and password given above, joined by a colon and encoded in Base64.
    EXPECT_EQ(request.header("Authorization"), "Basic cnBjOnNlY3JldA==");
}

TEST_F(AsyncClient, ErrorsStatusesAndFullResponsesBehaveAsInTheBlockingClient) {
    auto rpc = client();
    server.respond_with(json_response({{"error", {{"code", -32601}, {"message", ""}}}}));
    EXPECT_THROW(run_coroutine(loop, rpc->call("x")), MethodNotFound);

    // The same error code under status 500 must surface as a TransportError: the HTTP status takes
    // precedence over the error object.
    server.respond_with(json_response({{"error", {{"code", -32601}}}}, 500));
    try {
        run_coroutine(loop, rpc->call("x"));
        FAIL() << "a 500 answer must fail";
    } catch (const TransportError& failure) {
        EXPECT_EQ(failure.status(), 500);
    }

    // The server still answers 500, but with `full_response` the status comes back as data instead
    // of an exception.
    auto full = client({.full_response = true});
    const json::value raw = run_coroutine(loop, full->call("x"));
    EXPECT_EQ(raw.at("status"), 500);

    server.respond_with(ScriptedResponse{.status = 404});
    EXPECT_THROW(run_coroutine(loop, rpc->notify("x")), TransportError);
}

TEST_F(AsyncClient, CallsInFlightTogetherUseTheirOwnConnectionsAndLaterOnesReuseThem) {
    server.respond_with(echo_params);
    auto rpc = client();
    using namespace asio::experimental::awaitable_operators;
    // `&&` runs both calls at once, so neither can wait for the other's connection. Two
    // connections are opened, and the three calls in sequence below must leave the count at 2.
    auto both = run_coroutine(loop, (*rpc)["a"](json::array{1}) && (*rpc)["b"](json::array{2}));
    EXPECT_EQ(json::serialize(std::get<0>(both)), "[1]");
    EXPECT_EQ(json::serialize(std::get<1>(both)), "[2]");
    EXPECT_EQ(server.connections_accepted(), 2u);
    for (int i = 0; i < 3; ++i) run_coroutine(loop, rpc->call("c"));
    EXPECT_EQ(server.connections_accepted(), 2u);
}

// A kept-alive connection that the server closed while it was idle gets the
// request again on a fresh one; a request whose answer had begun to arrive is
// never sent twice, since the server may have carried it out.
TEST_F(AsyncClient, RequestIsSentAgainOnlyWhenAReusedConnectionGaveNoAnswerAtAll) {
    struct Case {
        const char* name;
        std::string second_answer;  // on the reused connection
        std::size_t connections;
        bool succeeds;
    };
    // Idle: call b finds connection 1 closed, is sent again on connection 2 and is recorded there
    // as request 2. Cut off: the server announces 100 bytes, sends the 10 of the text and closes,
    // so call b fails on connection 1.
    const std::vector<Case> cases = {
        {"closed while idle", "", 2, true},
        {"answer cut off", testing_support::answer_with_length(R"({"result":)", 100), 1, false},
    };
    for (const Case& c : cases) {
        // A server for each case, so that its request and connection counts start from zero.
        HttpServer peer;
        std::atomic<int> seen = 0;
        peer.respond_with([&](const RecordedRequest&) {
            const int number = ++seen;
            // The first answer is complete but the server closes the
            // connection behind it (idle case) or keeps it (cut-off case).
            if (number == 1) {
                return c.second_answer.empty()
                           ? ScriptedResponse{.raw = testing_support::answer_with_length(R"({"result":1})")}
                           : json_response(json::object{{"result", 1}});
            }
            if (number == 2 && !c.second_answer.empty()) return ScriptedResponse{.raw = c.second_answer};
            return json_response(json::object{{"result", 2}});
        });
        auto rpc = client({.url = peer.url()});
        EXPECT_EQ(run_coroutine(loop, rpc->call("a")), 1) << c.name;
        if (c.succeeds) {
            EXPECT_EQ(run_coroutine(loop, rpc->call("b")), 2) << c.name;
        } else {
            EXPECT_THROW(run_coroutine(loop, rpc->call("b")), ConnectionError) << c.name;
        }
        // Two requests in either case: a repeat after the cut-off answer would be a third, and
        // would have been answered with 2.
        EXPECT_EQ(peer.requests().size(), 2u) << c.name;
        EXPECT_EQ(peer.connections_accepted(), c.connections) << c.name;
    }
}

TEST_F(AsyncClient, ReadTimeoutBoundsTheWaitForTheAnswer) {
    server.respond_with(ScriptedResponse{.never_answer = true});
    // The entry in `further` wins for the read timeout and leaves the connection timeout at 10
    // seconds, so 0.3 seconds is what ends the call.
    auto rpc = client({.timeout = 10, .further = {{"read_timeout", 0.3}}});
    EXPECT_EQ(rpc->session()->settings().conn_timeout, std::chrono::seconds(10));
    EXPECT_EQ(rpc->session()->settings().read_timeout, std::chrono::milliseconds(300));
    try {
        run_coroutine(loop, rpc->call("slow"));
        FAIL() << "the call must time out";
    } catch (const ConnectionError& failure) {
        EXPECT_EQ(failure.kind(), TransportError::Kind::timeout);
    }
    EXPECT_EQ(client()->session()->settings().read_timeout, std::chrono::seconds(30));
}

struct SizeCase {
    const char* name;
    std::uint64_t limit;
    std::string answer;  // raw
    // The failure's text with {} for the server's port; empty: the call succeeds.
    std::string failure;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it, a
// failure would dump the bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class AsyncClientAnswerSize : public AsyncClient, public testing::WithParamInterface<SizeCase> {};

TEST_P(AsyncClientAnswerSize, AnswerOverTheLimitIsRefusedWithATextNamingPeerAndLimit) {
    const SizeCase& c = GetParam();
    server.respond_with(ScriptedResponse{.raw = c.answer});
    auto rpc = client({.further = {{"max_response_size", c.limit}}});
    EXPECT_EQ(rpc->session()->settings().max_response_size, c.limit);
    if (c.failure.empty()) {
        EXPECT_TRUE(run_coroutine(loop, rpc->call("m")).is_string());
        return;
    }
    try {
        run_coroutine(loop, rpc->call("m"));
        FAIL() << "no failure";
    } catch (const ConnectionError&) {
        FAIL() << "an answer over the limit is no connection failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::too_large);
        // The port is known only at run time, after the cases were built, so the expected text is
        // completed here; fmt::runtime admits a format string that is no compile-time constant.
        EXPECT_EQ(std::string(error.what()), fmt::format(fmt::runtime(c.failure), server.port()));
    }
    server.respond_with(json_response({{"result", 5}}));
    EXPECT_EQ(run_coroutine(loop, rpc->call("m")), 5) << "the client stays usable";
}

// The pairs at 1024 and 1025 bytes pin the limit as inclusive. With a Content-Length the refusal
// can name the announced size, as for 1u << 30 = 1073741824, of which 10 bytes are sent; chunked
// and close-delimited answers give no total in advance, so the text says that the limit is
// exceeded. A limit of 1000 is no whole number of KiB and is printed in bytes.
INSTANTIATE_TEST_SUITE_P(
    Framings, AsyncClientAnswerSize,
    testing::Values(
        SizeCase{"AnnouncedGibibyte", 256u << 20, testing_support::answer_with_length(R"({"result":)", 1u << 30),
                 "answer from 127.0.0.1:{} announces 1073741824 bytes, over the size limit of 256 MiB"},
        SizeCase{"LengthOneOver", 1024, testing_support::answer_with_length(response_of_size(1025)),
                 "answer from 127.0.0.1:{} announces 1025 bytes, over the size limit of 1 KiB"},
        SizeCase{"LengthAtTheLimit", 1024, testing_support::answer_with_length(response_of_size(1024)), ""},
        SizeCase{"ChunksOneOver", 1024, testing_support::answer_in_chunks(response_of_size(1025)),
                 "answer from 127.0.0.1:{} exceeds the size limit of 1 KiB"},
        SizeCase{"ChunksAtTheLimit", 1024, testing_support::answer_in_chunks(response_of_size(1024)), ""},
        SizeCase{"UntilCloseOver", 1000, testing_support::answer_until_close(response_of_size(1001)),
                 "answer from 127.0.0.1:{} exceeds the size limit of 1000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncClient, AnswerSizeLimitDefaultsToFourGibibytesAndMustBePositive) {
    // The cast matters: 4 << 30 is 4294967296, too large for a 32-bit integer.
    EXPECT_EQ(client()->session()->settings().max_response_size, std::uint64_t{4} << 30);
    EXPECT_THROW(client({.further = {{"max_response_size", -1}}}), std::invalid_argument);
}

// A peer that announces 1 GiB and sends a few bytes: the client reserves
// memory only as bytes come, so under an address space too small for the
// announced size the call ends as the broken answer it is.
TEST_F(AsyncClient, LyingContentLengthReservesNothingAheadAndEndsAsConnectionFailure) {
    // The threadsafe style starts the test program anew for the statement, so the child has a
    // running server thread; a plain fork would copy the calling thread alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.respond_with(ScriptedResponse{.raw = testing_support::answer_with_length(R"({"result":1})", 1u << 30)});
    auto rpc = client();
    // The cap applies to the child process alone. 512 MiB is half the announced 1 GiB, so
    // reserving that size up front would fail, while the default limit of 4 GiB does not refuse
    // the answer. Exit code 0 stands for a connection failure, 1 for another kind and 2 for a call
    // that returned.
    EXPECT_EXIT(
        {
            testing_support::cap_address_space(512u << 20);
            try {
                run_coroutine(loop, rpc->call("m"));
            } catch (const ConnectionError& error) {
                std::cerr << error.what() << std::endl;
                std::_Exit(error.kind() == TransportError::Kind::connection ? 0 : 1);
            }
            std::_Exit(2);
        },
        testing::ExitedWithCode(0), "connection to 127\\.0\\.0\\.1:[0-9]+ closed before the whole answer arrived");
}

// The Host header writes an IPv6 address in brackets, as the URL does.
TEST_F(AsyncClient, HostHeaderNamesTheServerAsTheUrlDoes) {
    HttpServer on_ipv6(std::nullopt, "::1");
    server.respond_with(echo_params);
    on_ipv6.respond_with(echo_params);
    run_coroutine(loop, client()->call("x"));
    run_coroutine(loop, client({.url = on_ipv6.url()})->call("x"));
    EXPECT_EQ(server.requests().at(0).header("Host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(on_ipv6.requests().at(0).header("Host"), fmt::format("[::1]:{}", on_ipv6.port()));
}

TEST_F(AsyncClient, UnknownSessionOptionsFailTheConstruction) {
    EXPECT_THROW(client({.further = {{"proxy", "http://127.0.0.1:3128"}}}), std::invalid_argument);
}

TEST_F(AsyncClient, VerificationTakesAFileOfTrustedCertificatesButCannotBeSwitchedOff) {
    EXPECT_EQ(client({.further = {{"verify", "trusted.pem"}}})->session()->settings().verify, "trusted.pem");
    // `true` and null both leave the certificate file unset.
    EXPECT_EQ(client({.further = {{"verify", true}}})->session()->settings().verify, std::nullopt);
    EXPECT_EQ(client({.further = {{"verify", nullptr}}})->session()->settings().verify, std::nullopt);
    EXPECT_THROW(client({.further = {{"verify", false}}}), std::invalid_argument);
}

TEST_F(AsyncClient, HeadersOfOneClientDoNotReachTheNext) {
    server.respond_with(echo_params);
    // The lower-case `accept` must replace the default field, not join it: one value is expected
    // below.
    run_coroutine(loop, client({.headers = {{"Origin", "http://a"}, {"accept", "text/plain"}}})->call("x"));
    run_coroutine(loop, client()->call("x"));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].header("Origin"), "http://a");
    EXPECT_EQ(requests[0].header_values("Accept").size(), 1u);
    EXPECT_EQ(requests[0].header("Accept"), "text/plain");
    EXPECT_FALSE(requests[1].header("Origin").has_value());
    EXPECT_EQ(requests[1].header("Accept"), "application/json-rpc, application/json, text/*; q=0.5");
}

TEST_F(AsyncClient, ForeignSessionKeepsItsSettingsAndOutlivesTheClient) {
    server.respond_with(echo_params);
    SessionSettings settings;
    settings.auth = Auth{"other", "pw"};
    auto foreign = std::make_shared<Session>(loop.get_executor(), settings);
    {
        // With a session passed in, the client's own headers and credentials have no effect; the
        // checks below find those of the session.
        auto rpc = client({.headers = {{"Origin", "http://a"}}, .auth = Auth{"rpc", "secret"}}, foreign);
        EXPECT_TRUE(rpc->check_auth(Auth{"other", "pw"}));
        EXPECT_FALSE(rpc->check_auth(Auth{"rpc", "secret"}));
        run_coroutine(loop, rpc->call("x"));
    }
    EXPECT_FALSE(foreign->is_closed());
    const RecordedRequest request = server.requests().at(0);
    EXPECT_FALSE(request.header("Origin").has_value());
    EXPECT_EQ(request.header("Content-type"), "application/json-rpc");
    EXPECT_EQ(request.header("Authorization"), "Basic b3RoZXI6cHc=");

    auto own = client();
    // Holding the session keeps it alive past `reset`, so its closed state can be read after the
    // client is gone.
    const std::shared_ptr<Session> session = own->session();
    EXPECT_TRUE(own->check_auth(std::nullopt));
    own.reset();
    EXPECT_TRUE(session->is_closed());
}

}  // namespace
}  // namespace jsonrpc::asynchronous
