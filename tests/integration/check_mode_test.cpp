// quarnsync --check against vantic-sim: the summary and the exit status for a
// clean site and for each kind of problem, and that the server is left as it
// was: no registration, no write, no event, no controller contacted.
#include "support/controller_site.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::Process;
using testing_support::Simulator;

// Controller access points "1" (Main, with a password of its own) and "2"
// (Side, without), a plain door "3", and the full property tree.
constexpr const char* site_document = R"json({
  "models": {
    "AccessPoints": [{"id": "1", "label": "Main", "function": 2}, {"id": "2", "label": "Side", "function": 2},
                     {"id": "3", "label": "Plain door", "function": 1}],
    "AuthorizationPoints": [{"id": "1", "label": "Front", "accessPointId": "1"},
                            {"id": "2", "label": "Back", "accessPointId": "2"}],
    "UsersGroups": [{"id": "1", "label": "Alice", "class": 1}, {"id": "2", "label": "Bob", "class": 1}],
    "Codes": [{"id": "1", "userId": "1", "code": "482913", "description": "PIN", "validFrom": null, "validTo": null},
              {"id": "2", "userId": "2", "code": "771204", "description": "PIN", "validFrom": null, "validTo": null}],
    "Media": [{"id": "1", "userId": "1", "uid": "04A1", "publicMediaLabel": "Card 1", "description": "",
               "brenkoMedium": false, "validFrom": null, "validTo": null, "technicalMediaId": "1"}],
    "Rights": [{"id": "1", "userId": "1", "authorizationPointId": "1", "timeProfileId": "0",
                "validFrom": null, "validTo": null},
               {"id": "2", "userId": "2", "authorizationPointId": "2", "timeProfileId": "0",
                "validFrom": null, "validTo": null}],
    "HolidayCalendars": [{"id": "1", "label": "Default"}]
  },
  "propertyValues": [
    {"owner": "accessPoint", "path": "/Properties/Controller/Password", "id": "1", "value": "ap-secret-1"}
  ]
})json";

// The calls a look at the site may make: reads only.
const std::set<std::string> read_methods{"Vantic.getModel", "Vantic.getMapping", "Vantic.getSystemProperty",
                                         "Vantic.getSystemInfo"};

class CheckMode : public testing::Test {
protected:
    CheckMode() {
        sim.control("sim.setSite", {testing_support::controller_site(site_document)});
        std::string pattern = (fs::temp_directory_path() / "quarnsync-check-XXXXXX").string();
        credentials = ::mkdtemp(pattern.data());
    }
    ~CheckMode() override { fs::remove_all(credentials); }

    void set_host(const std::string& accesspoint, const json::value& host) {
        ASSERT_EQ(sim.vantic("setAccessPointProperty", {"/Properties/Controller/Host", host, accesspoint}),
                  json::value(true));
    }
    void set_software_version(const std::string& version) {
        sim.control("sim.setSystemInfo", {json::object{{"softwareVersion", version}}});
    }

    // Runs the check to its end, with what the site was set up with so far
    // forgotten by the simulator: what it records after is the check's alone.
    void run_check(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        sim.control("sim.clear");
        env.emplace_back("QUARNSYNC_CONTROLLER_CA_FILE", certs.ca_file());
        env.emplace_back("CREDENTIALS_DIRECTORY", credentials.string());
        if (std::none_of(env.begin(), env.end(), [](const auto& variable) { return variable.first == "USER_PASSWORD"; })) {
            env.emplace_back("USER_PASSWORD", std::string(Simulator::password));
        }
        for (const char* variable : {"QUARNSYNC_SERVER_PASSWORD", "QUARNSYNC_CONTROLLER_PASSWORD"}) {
            if (std::none_of(env.begin(), env.end(), [&](const auto& set) { return set.first == variable; })) {
                env.emplace_back(variable, std::nullopt);
            }
        }
        Process check(testing_support::quarnsync_binary(), {"--host", sim.address(), "--check"}, {.env = env});
        const std::optional<int> ended = check.wait();
        ASSERT_TRUE(ended.has_value()) << check.err();
        status = *ended;
        out = check.out();
        err = check.err();
        expect_server_untouched();
    }

    void expect_server_untouched() {
        const json::value calls = sim.control("sim.calls");
        for (const auto& call : calls.as_array()) {
            const std::string method(call.at("method").as_string());
            EXPECT_TRUE(read_methods.contains(method)) << "the check called " << method;
        }
        EXPECT_TRUE(sim.control("sim.events").as_array().empty()) << sim.control("sim.events");
        EXPECT_TRUE(sim.channels().empty()) << "the check opened the notification channel";
        EXPECT_TRUE(sim.control("sim.syncs").as_array().empty()) << "the check called a controller";
    }

    void write_credential(const std::string& name, const std::string& text) {
        std::ofstream(credentials / name) << text;
    }

    bool out_has(const std::string& text) const { return out.find(text) != std::string::npos; }

    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string()}};
    fs::path credentials;
    int status = -1;
    std::string out;
    std::string err;
};

TEST_F(CheckMode, CleanSiteEndsWithZeroAndSummarisesEachController) {
    // A real controller at the host: the check must leave it alone.
    const json::value main = sim.control("sim.addController", {json::object{{"accessPointId", "1"}}});
    const json::value side = sim.control(
        "sim.addController", {json::object{{"accessPointId", "2"}, {"password", "default-controller-secret"}}});
    run_check({{"QUARNSYNC_CONTROLLER_PASSWORD", "default-controller-secret"}});

    EXPECT_EQ(status, 0) << out << err;
    const std::string main_host(main.as_string());
    const std::string side_host(side.as_string());
    EXPECT_TRUE(out_has("Server " + sim.address() + ": software 1.12.0, 2 controllers\n")) << out;
    EXPECT_TRUE(out_has("controller " + main_host + "\n  access point 1 'Main'\n  dataset ")) << out;
    EXPECT_TRUE(out_has(" bytes: 1 users, 1 rights, 1 codes, 1 media\n")) << out;
    EXPECT_TRUE(out_has("controller " + side_host + "\n  access point 2 'Side'\n  dataset ")) << out;
    EXPECT_TRUE(out_has(" bytes: 1 users, 1 rights, 1 codes, 0 media\n")) << out;
    EXPECT_FALSE(out_has("  problem: ")) << out;
    EXPECT_FALSE(out_has("note:")) << out;
    EXPECT_TRUE(out.ends_with("no problems found\n")) << out;
    // No secret reaches the summary.
    for (const char* secret : {"ap-secret-1", "default-controller-secret", "482913", "secret"}) {
        EXPECT_FALSE(out_has(secret)) << secret;
    }
}

struct ProblemCase {
    const char* name;
    // Host values of access points 1 and 2; null: none.
    json::value host_1;
    json::value host_2;
    // What the summary must show.
    std::vector<std::string> out_has;
    std::size_t problems;
    friend void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }
};

class CheckModeProblem : public CheckMode, public testing::WithParamInterface<ProblemCase> {};

// Without a default controller password, access point 2 has no password at all.
TEST_P(CheckModeProblem, EndsWithOneAndNamesEveryProblemAsADeliveryWould) {
    if (!GetParam().host_1.is_null()) set_host("1", GetParam().host_1);
    if (!GetParam().host_2.is_null()) set_host("2", GetParam().host_2);
    run_check();

    EXPECT_EQ(status, 1) << out << err;
    for (const std::string& text : GetParam().out_has) EXPECT_TRUE(out_has(text)) << text << "\n" << out;
    std::size_t problems = 0;
    for (std::size_t at = out.find("  problem: "); at != std::string::npos; at = out.find("  problem: ", at + 1)) {
        ++problems;
    }
    EXPECT_EQ(problems, GetParam().problems) << out;
    const std::string total =
        std::to_string(GetParam().problems) + (GetParam().problems == 1 ? " problem found\n" : " problems found\n");
    EXPECT_TRUE(out.ends_with(total)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CheckModeProblem,
    testing::Values(
        ProblemCase{"InvalidHost", "Main_Door:8443", "10.0.0.2:8443",
                    {"controller Main_Door:8443\n", "  problem: Invalid host: Main_Door:8443\n",
                     "  problem: No controller password for 10.0.0.2:8443 (access point 2 'Side'): the access point "
                     "has none and no default controller password is configured (QUARNSYNC_CONTROLLER_PASSWORD or "
                     "the credential controller-password)"},
                    2},
        ProblemCase{"OneDigitPort", "10.0.0.1:8", nullptr,
                    {"  problem: Invalid host: 10.0.0.1:8", "controller (unconfigured)",
                     "  problem: Invalid host: unconfigured\n"},
                    2},
        ProblemCase{"TwoAccessPointsOnOneHost", "10.0.0.1:8443", "10.0.0.1:8443",
                    {"controller 10.0.0.1:8443\n  access point 1 'Main'\n  access point 2 'Side'",
                     "  problem: Multiple accesspoints on the same host: 10.0.0.1:8443"},
                    1},
        ProblemCase{"MissingPassword", "10.0.0.1:8443", "side.example.org",
                    {"controller 10.0.0.1:8443\n  access point 1 'Main'\n  dataset ",
                     "  problem: No controller password for side.example.org (access point 2 'Side')"},
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckMode, PasswordsComeFromTheCredentialsDirectory) {
    set_host("1", "10.0.0.1:8443");
    set_host("2", "10.0.0.2:8443");
    write_credential("server-password", std::string(Simulator::password) + "\n");
    write_credential("controller-password", "from-credential\n");
    // Neither -p nor USER_PASSWORD: the server password is the credential's,
    // and a wrong variable beside it counts for nothing.
    run_check({{"USER_PASSWORD", std::nullopt}, {"QUARNSYNC_SERVER_PASSWORD", "wrong"}});
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_TRUE(out.ends_with("no problems found\n")) << out;

    // Without the files the variables count again.
    fs::remove(credentials / "server-password");
    fs::remove(credentials / "controller-password");
    run_check({{"USER_PASSWORD", std::nullopt},
               {"QUARNSYNC_SERVER_PASSWORD", std::string(Simulator::password)},
               {"QUARNSYNC_CONTROLLER_PASSWORD", "from-variable"}});
    EXPECT_EQ(status, 0) << out << err;
}

TEST_F(CheckMode, MissingDefinitionsAreANoteTheServiceMends) {
    json::value site = testing_support::controller_site(site_document);
    site.as_object()["propertyTree"] = json::parse(R"([{"label": "Properties", "propertyType": 0, "nodes": [
      {"label": "Controller", "propertyType": 0, "classes": 1, "changeable": 4, "nodes": [
        {"label": "Host", "classes": 8, "changeable": 5, "defaultValue": ""}]}]}])");
    site.as_object()["propertyValues"] = json::array{};
    sim.control("sim.setSite", {site});
    set_host("1", "10.0.0.1:8443");
    set_host("2", "10.0.0.2:8443");
    run_check({{"QUARNSYNC_CONTROLLER_PASSWORD", "default"}});

    EXPECT_EQ(status, 0) << out << err;
    EXPECT_TRUE(out_has("note: the server lacks the property definitions /Properties/Controller/ID, "
                        "/Properties/Controller/AOHash, /Properties/Controller/Password, "
                        "/Properties/Controller/AOID; the service creates them when it starts\n"))
        << out;
}

TEST_F(CheckMode, ServerTooOldEndsWithOneAndWritesNoEvent) {
    set_host("1", "10.0.0.1:8443");
    set_software_version("1.10.0");
    run_check();
    EXPECT_EQ(status, 1) << out << err;
    EXPECT_TRUE(err.find("Error: Software is too old: 1.10.0 (Version: 1.1.6)\n") != std::string::npos) << err;
    EXPECT_EQ(out, "check failed: Software is too old: 1.10.0\n");
}

TEST_F(CheckMode, RefusedCredentialsEndWithOne) {
    run_check({{"USER_PASSWORD", "not-the-password"}});
    EXPECT_EQ(status, 1) << out << err;
    EXPECT_TRUE(err.find("Error: HTTP status 401 from") != std::string::npos) << err;
    EXPECT_TRUE(out.starts_with("check failed: HTTP status 401 from")) << out;
}

}  // namespace
