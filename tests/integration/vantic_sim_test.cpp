// The management-server simulator as the other integration tests use it: a
// child process on a free port, reached over real sockets.
#include "support/paths.hpp"
#include "support/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::Process;

// Only the password is handed to the simulator, in start(); the user name is not, so it has to be
// the one the simulator accepts by itself.
constexpr const char* user = "rpc";
constexpr const char* password = "sim-test-secret";

// Turns each three bytes into four digits of six bits, then pads the rest. "rpc" is 0x727063,
// which splits into 28, 39, 1, 35 and gives "cnBj".
std::string base64(std::string_view text) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for a text shorter than two
    // bytes.
    for (; i + 2 < text.size(); i += 3) {
        // The casts to unsigned char matter: a byte above 127 in a signed char would otherwise
        // spread its sign over the higher bits of n.
        unsigned n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                     static_cast<unsigned char>(text[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(n >> shift) & 63];
    }
    // One or two bytes are left here. "a" becomes "YQ==" and "ab" becomes "YWI=": the third digit
    // exists only if there is a second byte, and the fourth is padding in both cases.
    if (i < text.size()) {
        unsigned n = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

struct HttpResult {
    long status = 0;
    std::string body;
};

// Write callback for libcurl, which may deliver a body in several pieces, hence the append.
// Returning a count other than the one received would make the transfer fail.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Sends one blocking POST. An HTTP refusal such as 401 is a normal result with its status; only a
// failed transfer, such as no connection or the time-out, throws.
HttpResult post(std::uint16_t port, const std::string& body, std::optional<std::string> credentials) {
    HttpResult result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rpc";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json-rpc");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer without copying the text, so `body` must live until the transfer
    // is over. Setting the option also makes the request a POST.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    // Replaces the form content type libcurl would send with a POST. The list is not copied either
    // and may be freed only after the transfer.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
    // Without credentials no Authorization header goes out at all, which is a different case from
    // sending wrong ones.
    if (credentials) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl.get(), CURLOPT_USERPWD, credentials->c_str());
    }
    const auto code = curl_easy_perform(curl.get());
    // Freed before the result is checked, so that the throw below does not leak the list.
    curl_slist_free_all(headers);
    if (code != CURLE_OK) throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(code));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

// The id can be the same for each request because an HTTP connection carries the answer to its own
// request.
std::string request_text(const std::string& method, const json::value& params) {
    json::object request{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", "1"}};
    return json::serialize(request);
}

// A WebSocket client with deadlines: every wait gives up after its time-out.
class Channel {
public:
    // Opens the channel; the status is 101 on success, else the server's answer.
    unsigned open(std::uint16_t port, const std::string& credentials, std::chrono::milliseconds timeout = 10s) {
        // The TCP connect blocks and throws on failure; the deadline covers the handshake that
        // follows. The result is 0 when no answer came in time.
        auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
        beast::get_lowest_layer(_ws).socket().connect(endpoint);
        // The decorator is called while the upgrade request is being built, the one place to add a
        // header. It holds its own copy of the credentials.
        _ws.set_option(websocket::stream_base::decorator([credentials](websocket::request_type& request) {
            request.set(http::field::authorization, "Basic " + base64(credentials));
        }));
        websocket::response_type response;
        bool done = false;
        // The overload with a response is used so that a refusal can be read as well: a 401 ends
        // the handshake with an error, but its status is in `response`. The handler can therefore
        // ignore the error code.
        _ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), "/ws",
                            [&](beast::error_code, auto...) { done = true; });
        if (!run(done, timeout)) return 0;
        return response.result_int();
    }

    void send(const std::string& text) { _ws.write(asio::buffer(text)); }

    // The next text frame, or nullopt when none came in time or the channel ended.
    std::optional<std::string> read(std::chrono::milliseconds timeout = 10s) {
        bool done = false;
        beast::error_code result;
        // async_read appends to the buffer, so without this the previous message would stand in
        // front of the new one.
        _buffer.clear();
        // The handler writes to locals of this call, so read() must not return while it is still
        // pending; run() sees to that on time-out too.
        _ws.async_read(_buffer, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        if (!run(done, timeout)) return std::nullopt;
        // Set only when a read has completed. After a time-out last_error() still gives the
        // outcome of the read before.
        _last_error = result;
        if (result) return std::nullopt;
        return beast::buffers_to_string(_buffer.data());
    }

    beast::error_code last_error() const { return _last_error; }

    void close() { _ws.close(websocket::close_code::normal); }

private:
    // Runs the loop until `done`; on time-out cancels the pending operation,
    // after which this channel is not used again.
    bool run(bool& done, std::chrono::milliseconds timeout) {
        // An io_context that ran out of work stays stopped, and later runs would return at once;
        // restart() makes it usable for the next operation.
        _io.restart();
        // One fixed deadline for the whole wait. Each round runs at most one handler, and an
        // operation may take several, so the rounds share the time instead of each getting the
        // full time-out.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < deadline) _io.run_one_until(deadline);
        if (done) return true;
        // Closing the socket aborts the pending operation, and the run below lets its handler
        // finish. Returning earlier would leave a handler with references to locals of open() or
        // read() that no longer exist.
        beast::get_lowest_layer(_ws).socket().close();
        _io.restart();
        _io.run();
        return false;
    }

    // Declared before the stream, which is built on it and has to be destroyed first.
    asio::io_context _io;
    websocket::stream<beast::tcp_stream> _ws{_io};
    beast::flat_buffer _buffer;
    beast::error_code _last_error;
};

// googletest makes a new fixture for each test, so each has its own simulator process, and rows,
// recorded calls and switched-on failures do not carry over to the next.
class VanticSim : public testing::Test {
protected:
    void SetUp() override { start({}); }

    // Starts a simulator and learns its port from the first line it prints. May be called again in
    // a test to replace the process. A failed ASSERT leaves only this function; googletest skips
    // the test body when that happens during SetUp.
    void start(std::vector<std::string> extra) {
        // Port 0 lets the system pick a free port, so tests can run side by side.
        std::vector<std::string> args{"--port", "0", "--password", password};
        args.insert(args.end(), extra.begin(), extra.end());
        _sim = std::make_unique<Process>(testing_support::vantic_sim_binary(), args);
        // Waiting for the line end makes sure the whole port number has arrived, not just its
        // first digits.
        ASSERT_TRUE(_sim->wait_for_out("\n")) << _sim->err();
        const auto line = _sim->out();
        const std::string prefix = "listening 127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        _port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }

    std::string credentials() const { return std::string(user) + ":" + password; }

    // The whole JSON-RPC answer to a call.
    json::object answer(const std::string& method, const json::value& params = json::array()) {
        auto response = post(_port, request_text(method, params), credentials());
        // A JSON-RPC error also arrives with status 200 and is found in the body. Tests that
        // expect another status call post() directly.
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body).as_object();
    }

    // For calls that must succeed. An unexpected error is reported but does not end the test: the
    // result is then null, and a following as_array() throws.
    json::value call(const std::string& method, const json::value& params = json::array()) {
        auto response = answer(method, params);
        EXPECT_FALSE(response.contains("error")) << json::serialize(response);
        return response["result"];
    }

    std::unique_ptr<Process> _sim;
    std::uint16_t _port = 0;
};

// Gives strings in place of a missing frame or missing params, so that a comparison fails with a
// readable text and "no params" can itself be expected. A frame that is not JSON throws.
json::value notify_params(const std::optional<std::string>& frame) {
    if (!frame) return "no frame";
    auto message = json::parse(*frame).as_object();
    EXPECT_EQ(message["method"], "notify");
    EXPECT_EQ(message["jsonrpc"], "2.0");
    return message.contains("params") ? message["params"] : json::value("no params");
}

TEST_F(VanticSim, RefusesRpcWithoutOrWithWrongCredentials) {
    // The wrong-password and wrong-user rows each change one half of the accepted pair. The last
    // row shows that the refusals come from the credentials and not from the request.
    const struct {
        std::optional<std::string> credentials;
        long status;
    } cases[] = {
        {std::nullopt, 401},
        {std::string(user) + ":wrong", 401},
        {std::string("admin:") + password, 401},
        {credentials(), 200},
    };
    for (const auto& c : cases) {
        auto response = post(_port, request_text("Vantic.getSystemInfo", json::object()), c.credentials);
        EXPECT_EQ(response.status, c.status) << c.credentials.value_or("(none)");
    }
}

TEST_F(VanticSim, RefusesWebSocketHandshakeWithWrongCredentialsAcceptsRightOnes) {
    Channel refused;
    EXPECT_EQ(refused.open(_port, std::string(user) + ":wrong"), 401u);
    Channel accepted;
    EXPECT_EQ(accepted.open(_port, credentials()), 101u);
}

TEST_F(VanticSim, GetModelGivesIdAndListedColumnsOrAllColumns) {
    // Three members for two requested columns: the id is added unasked, and an unknown column
    // comes back as null instead of failing the call.
    auto listed = call("Vantic.getModel", {"AccessPoints", json::object(), {"label", "nosuchcolumn"}}).as_array();
    ASSERT_FALSE(listed.empty());
    for (const auto& row : listed) {
        const auto& object = row.as_object();
        EXPECT_EQ(object.size(), 3u);
        EXPECT_TRUE(object.at("id").is_string());
        EXPECT_TRUE(object.at("label").is_string());
        EXPECT_TRUE(object.at("nosuchcolumn").is_null());
    }
    // An empty column list means all columns, so "function" appears although nobody named it.
    auto all = call("Vantic.getModel", {"AccessPoints", json::object(), json::array()}).as_array();
    ASSERT_EQ(all.size(), listed.size());
    EXPECT_TRUE(all[0].as_object().contains("function"));

    // Model names are case-sensitive. The lower-case name is answered with -32602, the JSON-RPC
    // code for invalid params.
    auto unknown = answer("Vantic.getModel", {"accesspoints", json::object(), json::array()});
    EXPECT_EQ(unknown["error"].as_object()["code"], -32602);
}

TEST_F(VanticSim, CustomPropertiesGivesTheTreeBelowProperties) {
    auto tree = call("Vantic.getModel", {"CustomProperties"}).as_array();
    // Points into `tree`, which must stay unchanged while the pointer is in use.
    const json::object* controller = nullptr;
    for (const auto& node : tree)
        if (node.as_object().at("label") == "Controller") controller = &node.as_object();
    ASSERT_NE(controller, nullptr) << json::serialize(tree);
    bool has_host = false;
    for (const auto& child : controller->at("nodes").as_array()) {
        EXPECT_TRUE(child.as_object().contains("id"));
        has_host = has_host || child.as_object().at("label") == "Host";
    }
    EXPECT_TRUE(has_host);
}

TEST_F(VanticSim, SetModelCreatesChangesAndDeletesAndNotifiesOpenChannels) {
    Channel channel;
    ASSERT_EQ(channel.open(_port, credentials()), 101u);

    // The members given decide what setModel does: without an id it creates and answers the new
    // row, with an id and columns it changes the row, with an id alone it deletes it. The last two
    // answer true.
    auto created = call("Vantic.setModel", {"AuthorizationPoints", {{"label", "Gate"}, {"accessPointId", "2"}}});
    ASSERT_TRUE(created.is_object());
    const auto id = created.as_object()["id"];
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(created.as_object()["label"], "Gate");
    // Reading after each write ties one notification to it and leaves the channel empty for the
    // next step.
    EXPECT_EQ(notify_params(channel.read()), json::array({"AuthorizationPoints"}));

    EXPECT_EQ(call("Vantic.setModel", {"AuthorizationPoints", {{"id", id}, {"label", "North gate"}}}), true);
    EXPECT_EQ(notify_params(channel.read()), json::array({"AuthorizationPoints"}));
    auto rows = call("Vantic.getModel", {"AuthorizationPoints", {{"id", id}}, json::array()}).as_array();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].as_object()["label"], "North gate");

    EXPECT_EQ(call("Vantic.setModel", {"AuthorizationPoints", {{"id", id}}}), true);
    EXPECT_EQ(notify_params(channel.read()), json::array({"AuthorizationPoints"}));
    EXPECT_TRUE(call("Vantic.getModel", {"AuthorizationPoints", {{"id", id}}, json::array()}).as_array().empty());

    // Refused writes answer false and announce nothing.
    EXPECT_EQ(call("Vantic.setModel", {"AuthorizationPoints", {{"id", id}}}), false);
    EXPECT_EQ(call("Vantic.setModel", {"AuthorizationPoints", {{"label", "x"}, {"accessPointId", "999"}}}), false);
    // Frames arrive in order, so a marker sent now shows that the refused writes were silent: a
    // notification from them would be read first. This avoids waiting for a time-out.
    call("sim.notify", {json::array({"Marker"})});
    EXPECT_EQ(notify_params(channel.read()), json::array({"Marker"}));
}

TEST_F(VanticSim, PropertyDefinitionCreatesItsParentsOnceAndValuesChangeOnlyWhenDifferent) {
    Channel channel;
    ASSERT_EQ(channel.open(_port, credentials()), 101u);
    const json::object spec{{"value", ""}, {"changeable", 4}, {"hidden", true}};

    // An object as the value defines the property, while the plain strings further down set its
    // value for one authorization point. Zone does not exist yet and is created on the way, with a
    // single notification for both.
    EXPECT_EQ(call("Vantic.setAuthorizationPointProperty", {"/Properties/Controller/Zone/Name", spec, "0"}), true);
    EXPECT_EQ(notify_params(channel.read()), json::array({"Properties"}));
    // A repeated definition changes nothing. Had it sent a notification, the next read would get
    // "Properties" instead of "AuthPointPropertyData".
    EXPECT_EQ(call("Vantic.setAuthorizationPointProperty", {"/Properties/Controller/Zone/Name", spec, "0"}), false);

    auto rows = call("Vantic.getModel", {"Properties", json::object(), json::array()}).as_array();
    const json::object* zone = nullptr;
    const json::object* name = nullptr;
    for (const auto& row : rows) {
        if (row.as_object().at("label") == "Zone") zone = &row.as_object();
        if (row.as_object().at("label") == "Name") name = &row.as_object();
    }
    ASSERT_TRUE(zone && name);
    // The path became a chain of rows linked by parentId. The classes value is not in `spec`; the
    // simulator supplies it.
    EXPECT_EQ(name->at("parentId"), zone->at("id"));
    EXPECT_EQ(name->at("changeable"), 4);
    EXPECT_EQ(name->at("hidden"), true);
    EXPECT_EQ(name->at("classes"), 32);

    EXPECT_EQ(call("Vantic.setAuthorizationPointProperty", {"/Properties/Controller/Zone/Name", "east", "1"}), true);
    EXPECT_EQ(notify_params(channel.read()), json::array({"AuthPointPropertyData"}));
    // Three ways to get false: the value is already set, the authorization point does not exist,
    // or the path is not defined. Setting a value does not create a missing path.
    EXPECT_EQ(call("Vantic.setAuthorizationPointProperty", {"/Properties/Controller/Zone/Name", "east", "1"}), false);
    EXPECT_EQ(call("Vantic.setAuthorizationPointProperty", {"/Properties/Controller/Zone/Name", "east", "999"}), false);
    EXPECT_EQ(call("Vantic.setAuthorizationPointProperty", {"/Properties/Nowhere", "east", "1"}), false);

    EXPECT_FALSE(call("Vantic.getUserProperty", {"/Properties/Controller/Host", "0"}).is_null());
    // An unknown property gives null and not an error; call() would report an error.
    EXPECT_TRUE(call("Vantic.getUserProperty", {"/Properties/Controller/Missing", "0"}).is_null());
}

TEST_F(VanticSim, LogEventKeepsTheEntryWithParsedParameters) {
    // The parameters travel as JSON text inside a string. The entry keeps them parsed, and `text`
    // is the message with $name filled in.
    call("Vantic.logEvent", {"Added authpoint: $name", R"({"name": "Gate"})", 2, 4, "1", 1});
    auto events = call("sim.events").as_array();
    ASSERT_EQ(events.size(), 1u);
    auto& entry = events[0].as_object();
    EXPECT_EQ(entry["message"], "Added authpoint: $name");
    // The outer parentheses keep the macro from splitting its argument at the comma between the
    // braces.
    EXPECT_EQ(entry["params"], (json::object{{"name", "Gate"}}));
    EXPECT_EQ(entry["text"], "Added authpoint: Gate");
    EXPECT_EQ(entry["level"], 2);
    EXPECT_EQ(entry["source"], 4);
    EXPECT_EQ(entry["sourceId"], "1");
    EXPECT_EQ(entry["flags"], 1);

    // The same parameters as an object instead of JSON text are refused.
    auto bad = answer("Vantic.logEvent", {"x", json::object(), 2, 4, "1", 1});
    EXPECT_EQ(bad["error"].as_object()["code"], -32602);
}

TEST_F(VanticSim, RecordsFramesPerChannelAndCallsWithTheirHeaders) {
    Channel channel;
    ASSERT_EQ(channel.open(_port, credentials()), 101u);
    channel.send(R"({"method":"registerObserver","params":[["Codes"]],"jsonrpc":"2.0"})");
    channel.send(R"({"method":"registerExtension","params":["test","1.0"],"jsonrpc":"2.0"})");
    json::array frames;
    // The frames go over the WebSocket and the query over HTTP, so nothing orders the two. Polling
    // gives the frames 200 rounds with 10 ms pauses, about two seconds, to arrive.
    for (int attempt = 0; attempt < 200 && frames.size() < 2; ++attempt) {
        auto channels = call("sim.frames").as_array();
        ASSERT_EQ(channels.size(), 1u);
        EXPECT_EQ(channels[0].as_object()["open"], true);
        frames = channels[0].as_object()["frames"].as_array();
        if (frames.size() < 2) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].as_object()["json"].as_object()["method"], "registerObserver");
    EXPECT_EQ(frames[1].as_object()["json"].as_object()["method"], "registerExtension");

    call("Vantic.getSystemInfo", json::object());
    auto calls = call("sim.calls", {"Vantic.getSystemInfo"}).as_array();
    // Just one entry, although sim.frames was called before: the argument limits the list to that
    // method.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].as_object()["user"], user);
    EXPECT_EQ(calls[0].as_object()["headers"].as_object()["Content-Type"], "application/json-rpc");
    // The record names the user but leaves out the header that carries the password.
    EXPECT_FALSE(calls[0].as_object()["headers"].as_object().contains("Authorization"));
}

TEST_F(VanticSim, ControlCallsReachTheChannel) {
    Channel channel;
    ASSERT_EQ(channel.open(_port, credentials()), 101u);

    // With null the notification has no params member at all.
    call("sim.notify", {nullptr});
    EXPECT_EQ(notify_params(channel.read()), "no params");
    call("sim.aboutToQuit");
    EXPECT_EQ(notify_params(channel.read()), json::array({"ExtensionManager", {{"event", "aboutToQuit"}}}));
    call("sim.send", {"not json"});
    // Compared as raw text, since notify_params() would throw on a frame that is not JSON.
    EXPECT_EQ(channel.read(), "not json");

    // The answer is the number of channels closed. A close frame ends the read with error::closed,
    // which sets it apart from a lost connection.
    EXPECT_EQ(call("sim.close"), 1);
    EXPECT_EQ(channel.read(), std::nullopt);
    EXPECT_EQ(channel.last_error(), websocket::error::closed);
}

TEST_F(VanticSim, DropEndsTheChannelWithoutCloseFrame) {
    Channel channel;
    ASSERT_EQ(channel.open(_port, credentials()), 101u);
    EXPECT_EQ(call("sim.drop"), 1);
    EXPECT_EQ(channel.read(), std::nullopt);
    // Which error a dropped connection gives is left open; it only has to be an error other than a
    // proper close.
    EXPECT_TRUE(channel.last_error());
    EXPECT_NE(channel.last_error(), websocket::error::closed);

    auto channels = call("sim.frames").as_array();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].as_object()["open"], false);
    EXPECT_EQ(channels[0].as_object()["closedBy"], "dropped");
}

TEST_F(VanticSim, FailAnswersTheNextCallsWithTheGivenError) {
    // The last argument is the number of calls to fail: the first one gets the error, the second
    // succeeds again.
    call("sim.fail", {"Vantic.getSystemInfo", -32000, "server busy", 1});
    auto failed = answer("Vantic.getSystemInfo", json::object());
    ASSERT_TRUE(failed.contains("error"));
    EXPECT_EQ(failed["error"].as_object()["code"], -32000);
    EXPECT_EQ(failed["error"].as_object()["message"], "server busy");
    EXPECT_TRUE(call("Vantic.getSystemInfo", json::object()).is_object());

    // Parameters by name instead of by position, here to fail at the HTTP level. post() is used
    // because answer() expects status 200 and a JSON body.
    call("sim.fail", {{"method", "Vantic.getSystemInfo"}, {"httpStatus", 503}});
    EXPECT_EQ(post(_port, request_text("Vantic.getSystemInfo", json::object()), credentials()).status, 503);
}

TEST_F(VanticSim, HangingHandshakeIsNeverAnsweredUntilSwitchedOff) {
    call("sim.hangHandshake", {true});
    Channel hanging;
    // A short time-out, because this wait always runs to its end. The TCP connection is made, but
    // no handshake answer comes, so open() gives 0. That closes the channel, hence a new one
    // below.
    EXPECT_EQ(hanging.open(_port, credentials(), 300ms), 0u);
    call("sim.hangHandshake", {false});
    Channel answered;
    EXPECT_EQ(answered.open(_port, credentials()), 101u);
}

TEST_F(VanticSim, ExitsCleanlyOnSignalAndOnQuitCall) {
    Channel channel;
    ASSERT_EQ(channel.open(_port, credentials()), 101u);
    _sim->signal(SIGTERM);
    // On SIGTERM the open channel gets a close frame before the process ends with code 0.
    EXPECT_EQ(channel.read(), std::nullopt);
    EXPECT_EQ(channel.last_error(), websocket::error::closed);
    EXPECT_EQ(_sim->wait(10s), 0);

    // The first process is gone, so the second way of ending needs a new one, with a new port.
    start({});
    call("sim.quit");
    EXPECT_EQ(_sim->wait(10s), 0);
}

// Outside the fixture, because printing help needs no running server.
TEST(VanticSimHelp, ListsTheSubcommandsBeforeTheOptions) {
    Process help(testing_support::vantic_sim_binary(), {"--help"});
    ASSERT_EQ(help.wait(), 0) << help.err();
    const std::string out = help.out();
    const std::size_t options = out.find("vantic-sim options:");
    ASSERT_NE(options, std::string::npos) << out;
    for (const char* subcommand : {"usage: vantic-sim [options]", "vantic-sim make-certs DIR", "vantic-sim generate-site"}) {
        const std::size_t at = out.find(subcommand);
        // This also fails for a missing subcommand: find() then gives npos, the largest size_t.
        // `options` must be checked against npos first, or the comparison would pass for any text
        // found.
        EXPECT_LT(at, options) << subcommand << "\n" << out;
    }

    // Asked for help, make-certs writes nothing (no folder named "--help").
    Process make_certs_help(testing_support::vantic_sim_binary(), {"make-certs", "--help"});
    ASSERT_EQ(make_certs_help.wait(), 0) << make_certs_help.err();
    EXPECT_EQ(make_certs_help.out(), "usage: vantic-sim make-certs DIR\n");
}

}  // namespace
