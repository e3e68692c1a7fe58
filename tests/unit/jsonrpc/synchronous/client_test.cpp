/*
 * Drives the blocking JSON-RPC client against a scripted local HTTP server and checks both sides
 * of the exchange. A test sets the server's answer, makes a call or notification, then looks at
 * the returned value or exception and at the requests the server recorded. The cases run from
 * request layout and error mapping through time-outs, size limits and streamed bodies to
 * connection reuse, sessions, credentials and TLS trust. Many of them make a second call after a
 * failure, since a client has to remain usable.
 */
#include "jsonrpc/synchronous/client.hpp"

#include "jsonrpc/errors.hpp"
#include "support/address_space.hpp"
#include "support/http_server.hpp"
#include "support/test_certificates.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace jsonrpc::synchronous {
namespace {

namespace json = boost::json;
using testing_support::HttpServer;
using testing_support::json_response;
using testing_support::response_of_size;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

const std::string kContentType = "application/json-rpc";
const std::string kAccept = "application/json-rpc, application/json, text/*; q=0.5";

// Lists the member names in the order the object holds them, which for a parsed boost::json object
// is the order of the text, so comparisons with this result also check member order.
std::vector<std::string> keys(const json::value& value) {
    std::vector<std::string> out;
    for (const auto& member : value.as_object()) out.emplace_back(member.key());
    return out;
}

// Echoes the request's "params" back as the result.
ScriptedResponse echo_params(const RecordedRequest& request) {
    return json_response({{"jsonrpc", "2.0"}, {"result", request.json().at("params")}, {"id", nullptr}});
}

class SyncClient : public testing::Test {
protected:
    std::shared_ptr<JsonRpcClient> client(ClientOptions options = {}) {
        // The server's address is filled in only when the test gave none, so a test may still
        // point the client elsewhere.
        if (options.url.empty()) options.url = server.url();
        return std::make_shared<JsonRpcClient>(options);
    }
    RecordedRequest only_request() {
        auto requests = server.requests();
        // A function that returns a value cannot use ASSERT_EQ, so the count is a non-fatal check
        // and the return below guards against calling front() on an empty vector.
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }

    HttpServer server;
};

TEST_F(SyncClient, CallPostsRequestObjectAndReturnsResult) {
    server.respond_with(json_response({{"jsonrpc", "2.0"}, {"result", {{"rows", json::array{1, 2}}}}}));
    auto rpc = client();
    auto result = (*rpc)["Vantic"]["getModel"]({}, {{"model", "Users"}});
    EXPECT_EQ(result, json::parse(R"({"rows":[1,2]})"));

    auto request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/rpc");
    auto body = request.json();
    EXPECT_EQ(keys(body), (std::vector<std::string>{"jsonrpc", "method", "params", "id"}));
    EXPECT_EQ(body.at("method"), "Vantic.getModel");
    EXPECT_EQ(body.at("params"), json::parse(R"({"model":"Users"})"));
    // The id is a generated string, so only its length of 32 characters can be checked, not its
    // value.
    EXPECT_EQ(body.at("id").as_string().size(), 32u);
    EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{kContentType});
    EXPECT_EQ(request.header_values("Accept"), std::vector<std::string>{kAccept});
}

TEST_F(SyncClient, ParamsTravelAsArrayOrMergedObject) {
    server.respond_with(echo_params);
    auto plain = client();
    EXPECT_EQ(plain->call("m", {.args = {1, "a"}}), json::parse(R"([1,"a"])"));
    // A call without parameters still sends "params", as an empty object and not an empty array.
    EXPECT_EQ(plain->call("m"), json::object{});

    // The client's data are default named parameters. The call's own value wins: limit goes from 1
    // to 2 but keeps its place, and extra is appended, which the serialized text below makes
    // visible.
    auto based = client({.data = {{"session", "s"}, {"limit", 1}}});
    EXPECT_EQ(json::serialize(based->call("m", {.kwargs = {{"extra", true}, {"limit", 2}}})),
              R"({"session":"s","limit":2,"extra":true})");
    // Named defaults cannot be merged with positional arguments, so the call is refused before any
    // request. The count of 3 is made up of the two plain calls and the one merged call.
    EXPECT_THROW(based->call("m", {.args = {1}}), ParameterError);
    EXPECT_EQ(server.requests().size(), 3u) << "a refused call sends nothing";
}

TEST_F(SyncClient, NotificationsCarryIdOnlyForVersion1AndIgnoreTheBody) {
    // This body would make a call fail as malformed; a notification has to succeed regardless,
    // because it looks only at the status.
    server.respond_with(ScriptedResponse{.status = 200, .body = "not json"});
    client()->notify("event", {.kwargs = {{"a", 1}}});
    client({.version = "1.0"})->notify("event");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::serialize(requests[0].json()), R"({"jsonrpc":"2.0","method":"event","params":{"a":1}})");
    EXPECT_EQ(json::serialize(requests[1].json()),
              R"({"jsonrpc":"1.0","method":"event","params":{},"id":null})");

    server.respond_with(ScriptedResponse{.status = 503});
    // Unlike a call, a notification returns no answer in which the caller could see the status, so
    // an error status throws even with full_response set.
    EXPECT_THROW(client({.full_response = true})->notify("event"), TransportError);
}

TEST_F(SyncClient, ErrorResponseRaisesMappedClass) {
    server.respond_with(
        json_response({{"jsonrpc", "2.0"}, {"error", {{"code", -32601}, {"message", ""}}}, {"id", "x"}}));
    try {
        client()->call("nope");
        FAIL() << "no failure";
    } catch (const MethodNotFound& error) {
        EXPECT_STREQ(error.what(), "Method not found");
        EXPECT_TRUE(error.is_protocol_error());
    }
}

struct StatusCase {
    int status;
    std::string body;
};

// SyncClient already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SyncClientStatus : public SyncClient, public testing::WithParamInterface<StatusCase> {};

TEST_P(SyncClientStatus, ErrorStatusFailsBeforeTheBodyIsRead) {
    server.respond_with(ScriptedResponse{.status = GetParam().status, .body = GetParam().body});
    auto rpc = client({.auth = Auth{"rpc", "s3cret"}});
    try {
        rpc->call("m");
        FAIL() << "no failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::http_status);
        EXPECT_EQ(error.status(), GetParam().status);
        // Only status 401 adds the remark about credentials. The whole text is compared, so
        // neither the user name nor the password can slip into the message.
        const std::string refused = GetParam().status == 401 ? " (the server refused the credentials)" : "";
        EXPECT_EQ(std::string(error.what()),
                  fmt::format("HTTP status {} from {}{}", GetParam().status, server.url(), refused));
    }
}

// The first body is a valid error response with code -32601. If it were interpreted before the
// status, MethodNotFound would be raised instead of the transport failure the test catches.
INSTANTIATE_TEST_SUITE_P(Statuses, SyncClientStatus,
                         testing::Values(StatusCase{500, R"({"error":{"code":-32601,"message":"m"}})"},
                                         StatusCase{401, "denied"}, StatusCase{404, ""},
                                         StatusCase{599, "{}"}));

TEST_F(SyncClient, FullResponseReturnsTheRawAnswerUnprocessed) {
    const std::string body = R"({"error":{"code":-32601,"message":"m"}})";
    server.respond_with(ScriptedResponse{
        .status = 500, .headers = {{"Content-Type", "application/json"}, {"X-Tag", "7"}}, .body = body});
    // With full_response the same answer that otherwise raises is handed back: status 500 does not
    // throw, the body stays an unparsed string, and header names are looked up in lower case,
    // X-Tag as x-tag.
    auto response = client({.full_response = true})->call("m");
    EXPECT_EQ(response.at("status"), 500);
    EXPECT_EQ(response.at("body"), json::value(body));
    EXPECT_EQ(response.at("headers").at("x-tag"), "7");
    EXPECT_EQ(response.at("headers").at("content-type"), "application/json");
}

TEST_F(SyncClient, MalformedResponseFailsWithoutJsonRpcError) {
    // The error object lacks a code, so no exception class can be chosen from it and the answer
    // counts as malformed.
    server.respond_with(json_response({{"error", {{"message", "no code"}}}}));
    try {
        client()->call("m");
        FAIL() << "no failure";
    } catch (const JsonRpcError&) {
        FAIL() << "a malformed response must not look like an error response";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::malformed_response);
    }
}

TEST_F(SyncClient, TimeOutFailsAndLeavesTheClientUsable) {
    server.respond_with(ScriptedResponse{.never_answer = true});
    auto rpc = client({.timeout = 0.3});
    try {
        rpc->call("slow");
        FAIL() << "no failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::timeout);
        EXPECT_EQ(std::string(error.what()), fmt::format("no answer from {} within 0.3 s", server.url()));
    }
    // Reuses the client that has just timed out; a late or leftover exchange must not disturb the
    // next answer.
    server.respond_with(json_response({{"result", 5}}));
    EXPECT_EQ(rpc->call("fast"), 5);
}

// The time-out bounds each wait, not the whole answer: one that keeps
// arriving at a pace, a few bytes at a time, is read to its end however long
// that takes.
TEST_F(SyncClient, AnswerThatKeepsArrivingOutlastsTheTimeOut) {
    server.respond_with(ScriptedResponse{.raw = testing_support::answer_with_length(response_of_size(24000)),
                                         .pause_per_byte = std::chrono::milliseconds(4),
                                         .piece_size = 64});
    auto rpc = client({.timeout = 0.5});
    const auto start = std::chrono::steady_clock::now();
    // The size given to response_of_size covers the whole JSON text. The wrapper {"result":""}
    // takes 13 bytes, so the string itself has 24000 - 13 = 23987 characters.
    EXPECT_EQ(rpc->call("slow").as_string().size(), 24000u - 13u);
    // More than 1000 ms is at least twice the time-out of 0.5 s, which shows that the limit did
    // not apply to the answer as a whole.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

struct SizeCase {
    const char* name;
    std::uint64_t limit;
    std::string answer;  // raw
    // The failure's text with {} for the server's port; empty: the call succeeds.
    std::string failure;
};

// GoogleTest finds this by argument lookup and prints the short name in place of the case's
// contents, which include a long raw answer.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class SyncClientAnswerSize : public SyncClient, public testing::WithParamInterface<SizeCase> {};

TEST_P(SyncClientAnswerSize, AnswerOverTheLimitIsRefusedWithATextNamingPeerAndLimit) {
    const SizeCase& c = GetParam();
    server.respond_with(ScriptedResponse{.raw = c.answer});
    auto rpc = client({.further = {{"max_response_size", c.limit}}});
    EXPECT_EQ(rpc->session()->max_response_size, c.limit);
    if (c.failure.empty()) {
        // An answer exactly at the limit gets here too and must be delivered, so the limit is the
        // largest size allowed.
        EXPECT_TRUE(rpc->call("m").is_string());
        return;
    }
    try {
        rpc->call("m");
        FAIL() << "no failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::too_large);
        // The pattern comes from the table at run time, so fmt::runtime is needed to bypass the
        // compile-time format check; the port is known only once the server is up.
        EXPECT_EQ(std::string(error.what()), fmt::format(fmt::runtime(c.failure), server.port()));
    }
    server.respond_with(json_response({{"result", 5}}));
    EXPECT_EQ(rpc->call("m"), 5) << "the client stays usable";
}

// An answer with a Content-Length is refused by the announced size, so the text names it; chunked
// and until-close answers announce none and fail only once the bytes received pass the limit. 256u
// << 20 is 268435456 bytes, shown as 256 MiB, and 1u << 30 is the 1073741824 in the text. The
// limit of 1000 is no whole number of KiB and is shown in bytes.
INSTANTIATE_TEST_SUITE_P(
    Framings, SyncClientAnswerSize,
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

TEST_F(SyncClient, AnswerSizeLimitDefaultsToFourGibibytesAndMustBePositive) {
    // 4 << 30 is 4294967296, one more than 32 bits can hold, hence the 64-bit operand.
    EXPECT_EQ(client()->session()->max_response_size, std::uint64_t{4} << 30);
    // Zero and a value that is not a number are both rejected while the client is being
    // constructed, before any call.
    EXPECT_THROW(client({.further = {{"max_response_size", 0}}}), std::invalid_argument);
    EXPECT_THROW(client({.further = {{"max_response_size", "1 MiB"}}}), std::invalid_argument);
}

// A peer that announces 1 GiB and sends a few bytes: the client reserves
// memory only as bytes come, so under an address space too small for the
// announced size the call ends as the broken answer it is.
TEST_F(SyncClient, LyingContentLengthReservesNothingAheadAndEndsAsConnectionFailure) {
    // The threadsafe style starts the test binary afresh for the child and runs this test from its
    // beginning, instead of continuing in a bare fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.respond_with(ScriptedResponse{.raw = testing_support::answer_with_length(R"({"result":1})", 1u << 30)});
    auto rpc = client();
    // The statement runs in a child process, so the address space cap of 512 MiB does not touch
    // the other tests. Reserving the announced 1 GiB would not fit under that cap.
    EXPECT_EXIT(
        {
            testing_support::cap_address_space(512u << 20);
            try {
                rpc->call("m");
            } catch (const TransportError& error) {
                std::cerr << error.what() << std::endl;
                // Exit code 0 stands for a connection failure, 1 for another transport failure,
                // and 2, below, for a call that returned. _Exit ends the child at once, without
                // running destructors or exit handlers.
                std::_Exit(error.kind() == TransportError::Kind::connection ? 0 : 1);
            }
            std::_Exit(2);
        },
        testing::ExitedWithCode(0),
        "connection to 127\\.0\\.0\\.1:[0-9]+ closed before the whole answer arrived");
}

// Takes a streamed body as it comes; throws at the piece `throw_at` when set.
struct RecordingSink : BodySink {
    void begin() override {
        // Clearing the body at each start keeps bytes of an earlier answer out of the result,
        // while the counter reveals whether an answer was begun more than once.
        ++begun;
        body.clear();
    }
    void write(std::string_view piece) override {
        // The piece counter advances only when throw_at is set. It is incremented before the
        // comparison, so throw_at = 1 throws at the first piece, and that piece is not appended.
        if (throw_at != 0 && ++pieces == throw_at) throw std::runtime_error("the reader gave up");
        body += piece;
    }

    int begun = 0;
    std::size_t pieces = 0;
    // Zero means the sink never throws.
    std::size_t throw_at = 0;
    std::string body;
};

// However the answer is framed, a streamed body reaches the sink whole and
// under the same size limit as a kept one.
TEST_F(SyncClient, StreamedBodyReachesTheSinkWholeUnderTheSameLimit) {
    // At 100000 bytes the body is one byte over the limit of 99999 used for the refused sink, and
    // far below the default limit used for the first one.
    const std::string body = response_of_size(100'000);
    for (const std::string& answer : {testing_support::answer_with_length(body),
                                      testing_support::answer_in_chunks(body),
                                      testing_support::answer_until_close(body)}) {
        server.respond_with(ScriptedResponse{.raw = answer});
        RecordingSink sink;
        client()->call_streamed("m", sink);
        EXPECT_EQ(sink.begun, 1);
        // The sink receives the whole JSON text as sent, not the extracted result.
        EXPECT_EQ(sink.body, body);
        server.respond_with(ScriptedResponse{.raw = answer});
        RecordingSink refused;
        EXPECT_THROW(client({.further = {{"max_response_size", 99'999}}})->call_streamed("m", refused),
                     TransportError);
    }
}

// An error status fails as a call fails; a sink that throws ends the
// exchange with its own exception, and the client stays usable.
TEST_F(SyncClient, StreamedCallFailsOnErrorStatusOrWithTheSinksException) {
    server.respond_with(ScriptedResponse{.status = 500, .body = "{}"});
    auto rpc = client();
    RecordingSink sink;
    try {
        rpc->call_streamed("m", sink);
        FAIL() << "no failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::http_status);
    }
    server.respond_with(ScriptedResponse{.raw = testing_support::answer_in_chunks(response_of_size(100'000))});
    RecordingSink giving_up;
    giving_up.throw_at = 1;
    // The inner handler checks the text and rethrows, so that EXPECT_THROW can check the type as
    // well; the macro alone does not expose the caught exception.
    EXPECT_THROW(
        {
            try {
                rpc->call_streamed("m", giving_up);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "the reader gave up");
                throw;
            }
        },
        std::runtime_error);
    // The throwing sink left most of the large answer unread, so this call shows that the
    // remainder is not taken for the next answer.
    server.respond_with(json_response({{"result", 5}}));
    EXPECT_EQ(rpc->call("m"), 5);
}

TEST(SyncClientConnection, RefusedConnectionNamesThePeer) {
    std::string url;
    unsigned short port;
    {
        // The server lives only in this block. Its address is copied out first, and once it is
        // destroyed nothing listens on the port, so the connection is refused.
        HttpServer gone;
        url = gone.url();
        port = gone.port();
    }
    auto rpc = std::make_shared<JsonRpcClient>(ClientOptions{.url = url, .auth = Auth{"u", "pw"}});
    try {
        rpc->call("m");
        FAIL() << "no failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::connection);
        EXPECT_EQ(std::string(error.what()),
                  fmt::format("cannot connect to 127.0.0.1:{}: connection refused", port));
    }
}

TEST_F(SyncClient, SeveralCallsShareOneKeptAliveConnection) {
    auto rpc = client();
    for (int i = 0; i < 5; ++i) rpc->call("m");
    rpc->notify("n");
    // Five calls and one notification make six requests, all over the first accepted connection.
    EXPECT_EQ(server.connections_accepted(), 1u);
    for (const auto& request : server.requests()) EXPECT_EQ(request.connection, 1u);
}

TEST_F(SyncClient, CallerHeadersAddToAndReplaceDefaultsCaseInsensitively) {
    auto rpc = client({.headers = {{"Origin", "http://127.0.0.1:8332"}, {"content-TYPE", "application/json"}},
                       .auth = Auth{"rpc", "pw"}});
    rpc->call("m");
    auto request = only_request();
    // Comparing the full list of values shows that the caller's header replaced the default
    // despite the different case; a header merely added would give two values.
    EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.header("Accept"), kAccept);
    EXPECT_EQ(request.header("Origin"), "http://127.0.0.1:8332");
    EXPECT_EQ(request.header("Authorization"), "Basic cnBjOnB3");  // rpc:pw

    // Another client later gets the class defaults untouched.
    client()->call("m");
    // The server has now recorded two requests, so the newest is taken directly instead of through
    // only_request, which expects exactly one.
    auto second = server.requests().back();
    EXPECT_EQ(second.header("Content-Type"), kContentType);
    EXPECT_FALSE(second.header("Origin"));
    EXPECT_FALSE(second.header("Authorization"));
}

TEST_F(SyncClient, HeaderValuesThatWouldSplitTheRequestAreRefused) {
    // A line break inside a value would end the header and begin another. The value is accepted at
    // construction and refused by the call, before anything reaches the server.
    auto rpc = client({.headers = {{"Origin", "o\r\nX-Injected: 1"}}});
    EXPECT_THROW(rpc->call("m"), std::invalid_argument);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncClient, ForeignSessionKeepsItsSettingsAndGetsTheDefaultHeaders) {
    auto session = std::make_shared<Session>();
    // The lower-case accept header collides with a client default on purpose: the default has to
    // replace it in the request, while X-Own passes through.
    session->headers = {{"X-Own", "1"}, {"accept", "text/plain"}};
    session->auth = Auth{"mine", "pw"};
    auto rpc = std::make_shared<JsonRpcClient>(
        ClientOptions{.url = server.url(), .headers = {{"Origin", "o"}}, .auth = Auth{"other", "x"}},
        session);
    // With a session passed in, the client's own options for headers and credentials have no
    // effect: Origin is not sent and the session's credentials are used.
    EXPECT_FALSE(rpc->is_own_session());
    EXPECT_EQ(rpc->session(), session);
    rpc->call("m");

    auto request = only_request();
    EXPECT_EQ(request.header("X-Own"), "1");
    EXPECT_EQ(request.header_values("Accept"), std::vector<std::string>{kAccept});
    EXPECT_EQ(request.header("Content-Type"), kContentType);
    EXPECT_FALSE(request.header("Origin"));
    EXPECT_EQ(request.header("Authorization"), "Basic bWluZTpwdw==");  // mine:pw
    EXPECT_TRUE(rpc->check_auth(Auth{"mine", "pw"}));
    EXPECT_FALSE(rpc->check_auth(Auth{"other", "x"}));
    // The default headers are combined for the request only; the session's own set must come out
    // unchanged, as its owner may use it elsewhere.
    EXPECT_EQ(session->headers, (Headers{{"X-Own", "1"}, {"accept", "text/plain"}}));
}

TEST(SyncClientAuth, CheckAuthComparesWithTheSessionCredentials) {
    struct Case {
        std::optional<Auth> client_auth;
        std::optional<Auth> asked;
        bool expected;
    };
    // User name and password are both compared with regard to case. The last row separates absent
    // credentials from empty ones: a client without any does not match a pair of empty strings.
    for (const auto& c : std::vector<Case>{{Auth{"rpc", "pw"}, Auth{"rpc", "pw"}, true},
                                           {Auth{"rpc", "pw"}, Auth{"rpc", "PW"}, false},
                                           {Auth{"rpc", "pw"}, Auth{"RPC", "pw"}, false},
                                           {Auth{"rpc", "pw"}, std::nullopt, false},
                                           {std::nullopt, std::nullopt, true},
                                           {std::nullopt, Auth{"", ""}, false}}) {
        auto rpc = std::make_shared<JsonRpcClient>(
            ClientOptions{.url = "http://127.0.0.1:1/", .auth = c.client_auth});
        EXPECT_EQ(rpc->check_auth(c.asked), c.expected);
    }
}

// The local-domain sockets the process has open: libcurl holds a pair of
// them for each handle it keeps.
std::size_t open_local_sockets() {
    std::set<std::string> local;
    std::ifstream table("/proc/self/net/unix");
    std::string line;
    // Skips the row of column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        // Num, RefCount, Protocol, Flags, Type, St, Inode, and maybe a path.
        std::istringstream fields(line);
        std::string field;
        int column = 0;
        while (column < 7 && fields >> field) ++column;
        // The loop stops with the seventh field, the inode, in hand. A descriptor's link target
        // has the form socket:[12345], so the inode is stored in that form for direct comparison;
        // shorter rows are passed over.
        if (column == 7) local.insert("socket:[" + field + "]");
    }
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor can be closed between listing and reading it, so the overload with an error
        // code is used and such an entry is skipped instead of throwing.
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && local.contains(target.string())) ++count;
    }
    return count;
}

// A session kept for a peer that closes every connection (as controllers
// do) keeps no handle between calls: a thousand such sessions held a
// thousand handles with two descriptors each, past the usual limit of open
// files.
TEST(SyncClientConnections, ASessionWhosePeerClosedTheConnectionHoldsNoDescriptors) {
    HttpServer server;
    server.respond_with(ScriptedResponse{.raw = testing_support::answer_until_close(R"({"result":"ok"})")});
    // Counted after the server has started, so that its own sockets belong to the baseline.
    const std::size_t before = open_local_sockets();
    std::vector<std::shared_ptr<JsonRpcClient>> clients;
    for (int client = 0; client < 20; ++client) {
        clients.push_back(std::make_shared<JsonRpcClient>(ClientOptions{.url = server.url()}));
        EXPECT_EQ(clients.back()->call("m"), "ok");
    }
    // All 20 clients are still alive in the vector. If each kept a handle with its pair of sockets
    // the count would grow by 40; the allowance of 2 leaves room for a single pair.
    EXPECT_LE(open_local_sockets(), before + 2);
    EXPECT_EQ(clients.front()->call("m"), "ok") << "the session stays usable";
}

TEST(SyncClientSettings, UnknownOptionsAreIgnoredAndVerificationCannotBeSwitchedOff) {
    auto rpc = std::make_shared<JsonRpcClient>(
        ClientOptions{.url = "https://h/", .further = {{"stream", true}, {"verify", "/ca.pem"}}});
    EXPECT_EQ(rpc->session()->verify, "/ca.pem");
    EXPECT_THROW(
        std::make_shared<JsonRpcClient>(ClientOptions{.url = "https://h/", .further = {{"verify", false}}}),
        std::invalid_argument);
}

TEST(SyncClientText, TextFormsNameClassUrlAndMethod) {
    auto rpc = std::make_shared<JsonRpcClient>(ClientOptions{.url = "http://127.0.0.1:8332/rpc"});
    EXPECT_EQ(rpc->to_string(), "JsonRpcClient(http://127.0.0.1:8332/rpc)");
    // Each index step appends a name with a dot, the same path that a call would send as its
    // method.
    EXPECT_EQ((*rpc)["quarn1"]["sync"].to_string(), "quarn1.sync");
}

class SyncClientHttps : public testing::Test {
protected:
    // Runs before the first fixture object is built. That order is required, because the server
    // member below dereferences the pointer in its initializer; the certificates are then shared
    // by the whole suite.
    static void SetUpTestSuite() { certificates = new testing_support::TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }
    static testing_support::TestCertificates* certificates;

    HttpServer server{
        testing_support::TlsFiles{certificates->server_certificate_file(), certificates->server_key_file()}};
};

testing_support::TestCertificates* SyncClientHttps::certificates = nullptr;

TEST_F(SyncClientHttps, VerifiesAgainstTheGivenCertificateFile) {
    server.respond_with(json_response({{"result", "ok"}}));
    auto rpc = std::make_shared<JsonRpcClient>(
        ClientOptions{.url = server.url(), .further = {{"verify", certificates->ca_file()}}});
    EXPECT_EQ(rpc->call("m"), "ok");
    EXPECT_EQ(rpc->call("m"), "ok");
    // The second call reuses the verified connection, so there is one handshake for both.
    EXPECT_EQ(server.connections_accepted(), 1u);
}

// The trusted certificates are read once for every session, and again once
// the file is renewed.
TEST_F(SyncClientHttps, TrustsTheCertificateFileAsItStandsAtEachConnection) {
    // A second, unrelated authority: its certificate does not vouch for the server, so the first
    // call has to fail until the file is replaced.
    const testing_support::TestCertificates foreign;
    const std::filesystem::path file = foreign.directory() / "trusted.pem";
    std::filesystem::copy_file(foreign.ca_file(), file);
    server.respond_with(json_response({{"result", "ok"}}));
    const auto call = [&] {
        // A new client for each call forces a new connection, and with it a fresh look at the
        // certificate file.
        auto rpc = std::make_shared<JsonRpcClient>(
            ClientOptions{.url = server.url(), .further = {{"verify", file.string()}}});
        return rpc->call("m");
    };
    EXPECT_THROW(call(), CertificateError);

    const std::filesystem::path next = file.string() + ".next";
    std::filesystem::copy_file(certificates->ca_file(), next);
    // The complete copy is moved over the old file in one step, so the path does not show a
    // half-written certificate.
    std::filesystem::rename(next, file);
    EXPECT_EQ(call(), "ok");
    EXPECT_EQ(call(), "ok");
}

TEST_F(SyncClientHttps, RefusesAServerTheSystemDoesNotTrust) {
    // No "verify" option is given, so the system's trusted certificates apply, and the test
    // authority is not among them.
    auto rpc =
        std::make_shared<JsonRpcClient>(ClientOptions{.url = server.url(), .auth = Auth{"ctrl", "s3cret"}});
    try {
        rpc->call("m");
        FAIL() << "no failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::tls);
        std::string text = error.what();
        EXPECT_NE(text.find(fmt::format("127.0.0.1:{}", server.port())), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    // The failure comes during the handshake, before a request is sent, so the Authorization
    // header never reaches the untrusted server.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace jsonrpc::synchronous
