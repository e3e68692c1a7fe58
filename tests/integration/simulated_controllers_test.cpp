// The simulated controllers of vantic-sim, reached over real TLS with the
// blocking JSON-RPC client, as the updater reaches real controllers.
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using jsonrpc::ClientOptions;
using jsonrpc::synchronous::JsonRpcClient;
using testing_support::Process;

constexpr const char* default_controller_password = "controller-default-secret";
constexpr const char* demo_controller_1_password = "demo-controller-1";  // the demo site's Password of access point 1

// What one sync call came to, as a comparable text.
std::string outcome(JsonRpcClient& client, const json::object& dataset) {
    try {
        // The whole answer is compared as serialized text, so a change in member order counts as a
        // difference too.
        return "result " + json::serialize(client.call("quarn1.sync", {.kwargs = dataset}));
    } catch (const jsonrpc::JsonRpcError& error) {
        // An error with code -32601 and message "no such operation" becomes "error -32601 no such
        // operation".
        return "error " + std::to_string(error.code) + " " + error.what();
    } catch (const jsonrpc::TransportError& error) {
        // There is no default case: a kind not listed here leaves the switch and ends in "?",
        // which no test expects, so it shows up as a failed comparison.
        switch (error.kind()) {
        case jsonrpc::TransportError::Kind::connection: return "connection";
        case jsonrpc::TransportError::Kind::timeout: return "timeout";
        case jsonrpc::TransportError::Kind::tls: return "tls";
        // The status is optional in the error; "status 0" would mean that the failure carried
        // none.
        case jsonrpc::TransportError::Kind::http_status: return "status " + std::to_string(error.status().value_or(0));
        case jsonrpc::TransportError::Kind::decoding: return "not json";
        case jsonrpc::TransportError::Kind::malformed_response: return "not a response";
        case jsonrpc::TransportError::Kind::too_large: return "too large";
        }
    }
    return "?";
}

class SimulatedControllers : public testing::Test {
protected:
    // `foreign_ca` lives in a directory of its own; the simulator makes its
    // certificates in a subdirectory that does not exist yet.
    std::filesystem::path sim_certs() const { return foreign_ca.directory() / "sim"; }
    std::string sim_ca() const { return (sim_certs() / "ca.pem").string(); }

    // Tests call this first, since the simulator takes its options only when it is constructed.
    // Arguments in extra follow the certificate directory and the default password.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--certs", sim_certs().string(), "--controller-password",
                                      default_controller_password};
        args.insert(args.end(), extra.begin(), extra.end());
        _sim = std::make_unique<testing_support::Simulator>(args);
    }

    // Dereferences _sim, so a call before start() would go through a null pointer.
    json::value sim(const std::string& method, json::array params = {}) { return _sim->control(method, params); }
    std::string add_controller(json::object settings) {
        return std::string(sim("sim.addController", {settings}).as_string());
    }

    // The password and the CA file are parameters so that a test can get exactly one of them
    // wrong: a wrong password ends in "status 401", a wrong authority in "tls".
    static std::shared_ptr<JsonRpcClient> controller(const std::string& host, const std::string& password,
                                                     const std::string& ca_file) {
        return std::make_shared<JsonRpcClient>(ClientOptions{.url = "https://" + host + "/vantic.cgi",
                                                             .timeout = 10,
                                                             .auth = jsonrpc::Auth{"rpc", password},
                                                             .further = {{"verify", ca_file}}});
    }

    testing_support::TestCertificates foreign_ca;
    // Declared after foreign_ca and therefore destroyed before it, so the simulator goes while the
    // owner of its certificate directory still exists.
    std::unique_ptr<testing_support::Simulator> _sim;
};

TEST_F(SimulatedControllers, AnswersScriptedStepsInOrderThenTheDefaultAnswer) {
    start();
    // The expected text is this same value serialized, so the answer must arrive unchanged,
    // including the null properties and the messages that mix a plain text with an object.
    const json::value report = {{"result",
                                 {{"controllerid", "C-1"},
                                  {"accessobjectshash", "h1"},
                                  {"accessobjects", json::array{{{"aoid", "a1"}, {"name", "Door"}}}},
                                  {"properties", nullptr}}},
                                {"messages", json::array{"hello", {{"message", "warm"}, {"level", 3}}}}};
    // Each step is used up by one call, so the expectations hold only in the order of the script.
    // The body "[1, 2]" is valid JSON and fails only as a JSON-RPC response, whereas "not json"
    // already fails in parsing.
    const struct {
        json::value step;
        std::string expected;
    } cases[] = {
        {{{"answer", report}}, "result " + json::serialize(report)},
        {{{"error", {{"code", -32601}, {"message", "no such operation"}}}}, "error -32601 no such operation"},
        {{{"httpStatus", 503}}, "status 503"},
        {{{"drop", true}}, "connection"},
        {{{"body", "not json"}}, "not json"},
        {{{"body", "[1, 2]"}}, "not a response"},
        {{{"answer", "a text"}, {"delayMs", 10}}, "result \"a text\""},
    };
    json::array script;
    // Script and expectations come from the same table, which keeps them aligned when a case is
    // added.
    for (const auto& c : cases) script.push_back(c.step);
    const auto host = add_controller({{"script", script}});
    auto client = controller(host, default_controller_password, sim_ca());
    const json::object dataset{{"accesspoints", {{"1", {{"id", "1"}}}}}, {"codes", json::object()}};

    for (const auto& c : cases) EXPECT_EQ(outcome(*client, dataset), c.expected) << json::serialize(c.step);
    // The seven steps are used up by now. Asking twice shows that the default answer stays and is
    // not one more step that runs out.
    EXPECT_EQ(outcome(*client, dataset), R"(result {"result":true,"messages":[]})");
    EXPECT_EQ(outcome(*client, dataset), R"(result {"result":true,"messages":[]})");
}

TEST_F(SimulatedControllers, RecordsEveryDatasetAndTheUserButRefusesWrongCredentials) {
    start();
    const auto host = add_controller({{"password", "own-secret"}});
    const json::object first{{"accesspoints", {{"1", {{"id", "1"}}}}}};
    // Differs from the first dataset by the label, so swapped or repeated records would be noticed
    // below.
    const json::object second{{"accesspoints", {{"1", {{"id", "1"}, {"label", "renamed"}}}}}};
    EXPECT_EQ(outcome(*controller(host, "own-secret", sim_ca()), first), R"(result {"result":true,"messages":[]})");
    EXPECT_EQ(outcome(*controller(host, default_controller_password, sim_ca()), first), "status 401");
    EXPECT_EQ(outcome(*controller(host, "own-secret", sim_ca()), second), R"(result {"result":true,"messages":[]})");

    // With a host as parameter, the record is asked for this controller.
    const auto syncs = sim("sim.syncs", {json::string(host)}).as_array();
    // The refused call in the middle is recorded as well. The loop below indexes the expected
    // array by this size, so a different count must end the test here.
    ASSERT_EQ(syncs.size(), 3u);
    const struct {
        bool authorized;
        // A refused request leaves null instead of its dataset, although the client sent the same
        // one as in the first call.
        json::value params;
    } expected[] = {{true, first}, {false, nullptr}, {true, second}};
    for (std::size_t i = 0; i < syncs.size(); ++i) {
        const auto& record = syncs[i].as_object();
        EXPECT_EQ(record.at("authorized"), expected[i].authorized) << i;
        EXPECT_EQ(record.at("params"), expected[i].params) << i;
        EXPECT_EQ(record.at("user"), "rpc");
        EXPECT_EQ(record.at("host").as_string(), host);
        EXPECT_TRUE(record.at("time").is_string());
        // The text search below finds a password only in its plain form. A header could carry it
        // encoded, so this one is ruled out by name.
        EXPECT_FALSE(record.at("headers").as_object().contains("Authorization"));
    }
    // Searching the serialized record covers each field at once, including ones this test does not
    // name.
    const auto text = json::serialize(syncs);
    EXPECT_EQ(text.find("own-secret"), std::string::npos);
    EXPECT_EQ(text.find(default_controller_password), std::string::npos);
}

TEST_F(SimulatedControllers, CertificateIsRefusedByAClientTrustingAnotherAuthority) {
    start();
    const auto host = add_controller({});
    // The simulator's certificate comes from the authority it made in sim_certs(), not from
    // foreign_ca, so verification fails although the password is right.
    EXPECT_EQ(outcome(*controller(host, default_controller_password, foreign_ca.ca_file()), {}), "tls");
    // The handshake fails before the HTTP request is sent, so there is nothing to record.
    EXPECT_TRUE(sim("sim.syncs").as_array().empty());
}

TEST_F(SimulatedControllers, ControllerForAnAccessPointTakesItsPasswordAndBecomesItsHost) {
    start();
    // No password is given here; the controller takes the one stored for access point 1, as the
    // next calls show.
    const auto host = add_controller({{"accessPointId", "1"}});
    EXPECT_EQ(sim("Vantic.getAccessPointProperty", {"/Properties/Controller/Host", "1"}), json::value(json::string(host)));
    EXPECT_EQ(outcome(*controller(host, demo_controller_1_password, sim_ca()), {}),
              R"(result {"result":true,"messages":[]})");
    // The access point's password replaces the default one; it is not accepted in addition to it.
    EXPECT_EQ(outcome(*controller(host, default_controller_password, sim_ca()), {}), "status 401");

    EXPECT_EQ(sim("sim.removeController", {json::string(host)}), true);
    // The same host and password worked above, so the changed outcome comes from the removal
    // alone.
    EXPECT_EQ(outcome(*controller(host, demo_controller_1_password, sim_ca()), {}), "connection");
    EXPECT_TRUE(sim("sim.controllers").as_array().empty());
}

TEST_F(SimulatedControllers, ServeControllersGivesEveryControllerAccessPointAWorkingHost) {
    start({"--serve-controllers"});
    // Access point 1 has a password of its own, while the controller of access point 2 answers to
    // the default one given in start().
    const struct {
        const char* access_point;
        const char* password;
    } controllers[] = {{"1", demo_controller_1_password}, {"2", default_controller_password}};
    for (const auto& c : controllers) {
        const auto host = sim("Vantic.getAccessPointProperty", {"/Properties/Controller/Host", c.access_point});
        ASSERT_TRUE(host.is_string());
        // A position of 0 means that the host starts with this text; the port follows the colon
        // and is not fixed.
        EXPECT_EQ(host.as_string().find("127.0.0.1:"), 0u) << host;
        EXPECT_EQ(outcome(*controller(std::string(host.as_string()), c.password, sim_ca()), {}),
                  R"(result {"result":true,"messages":[]})")
            << c.access_point;
    }
    // The plain door gets no controller.
    EXPECT_EQ(sim("sim.controllers").as_array().size(), 2u);
    // The property is an empty text here, not null.
    EXPECT_EQ(sim("Vantic.getAccessPointProperty", {"/Properties/Controller/Host", "3"}), "");
}

TEST(VanticSimMakeCerts, WritesAuthorityCertificateAndAKeyOnlyTheOwnerReads) {
    testing_support::TestCertificates scratch;
    // Only the parent exists at this point; the command has to create "made" itself.
    const auto directory = scratch.directory() / "made";
    Process make(testing_support::vantic_sim_binary(), {"make-certs", directory.string()});
    // Waiting for the exit comes first, because the files are complete only when the command has
    // ended.
    ASSERT_EQ(make.wait(), 0) << make.err();
    for (const char* name : {"ca.pem", "server.pem", "server-key.pem"})
        EXPECT_TRUE(std::filesystem::exists(directory / name)) << name;
    // The word struct is required, since the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(stat((directory / "server-key.pem").c_str(), &info), 0);
    // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, which is
    // read and write for the owner and nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
