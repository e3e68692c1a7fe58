// The passwords as systemd hands them over: files in $CREDENTIALS_DIRECTORY
// that win over the environment's variables, for the server and for the
// controllers, in a real run against vantic-sim.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;

// Each test gets a credentials folder of its own and fills it before start_service(), since the
// service looks for its passwords at the start.
class Credentials : public testing::Test {
protected:
    Credentials() {
        // mkdtemp() replaces the six X in place and returns a pointer to the same buffer, so it
        // needs a writable string that outlives the call.
        std::string pattern = (fs::temp_directory_path() / "quarnsync-credentials-XXXXXX").string();
        directory = ::mkdtemp(pattern.data());
    }
    ~Credentials() override { fs::remove_all(directory); }

    // The stream is a temporary, so the file is flushed and closed when the statement ends and is
    // complete before the service starts.
    void write(const std::string& name, const std::string& text) { std::ofstream(directory / name) << text; }

    // The service with the credentials folder, and wrong passwords in every variable beside it.
    Process start_service() {
        // No password is passed on the command line either. With wrong values in the variables, a
        // successful login can only come from the files.
        return Process(testing_support::quarnsync_binary(),
                       {"--host", sim.address(), "-l", "DEBUG", "--delay", "100"},
                       {.env = {{"CREDENTIALS_DIRECTORY", directory.string()},
                                {"USER_PASSWORD", std::nullopt},
                                {"QUARNSYNC_SERVER_PASSWORD", "wrong-server-password"},
                                {"QUARNSYNC_CONTROLLER_PASSWORD", "wrong-controller-password"},
                                {"QUARNSYNC_CONTROLLER_CA_FILE", certs.ca_file()}}});
    }

    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string()}};
    fs::path directory;
};

TEST_F(Credentials, FilesGiveTheServerAndTheControllerPasswords) {
    // The demo site's access point 2 has no password of its own: its controller
    // accepts the default controller password alone.
    const json::value added = sim.control(
        "sim.addController", {json::object{{"accessPointId", "2"}, {"password", "controller-from-credential"}}});
    const std::string host(added.as_string());
    // Both files end in a newline, and the logins below succeed only if it is not taken as part of
    // the password.
    write("server-password", std::string(Simulator::password) + "\n");
    write("controller-password", "controller-from-credential\n");

    Process service = start_service();
    // An authorized sync proves both passwords at once: the service must have logged in to the
    // server to learn of the controller.
    ASSERT_TRUE(eventually([&] {
        const json::value syncs = sim.control("sim.syncs", {json::value(host), true});
        for (const auto& sync : syncs.as_array()) {
            if (sync.at("authorized").as_bool()) return true;
        }
        return false;
    })) << service.err();
    EXPECT_NE(service.err().find("Server password from the credential server-password\n"), std::string::npos)
        << service.err();
    sim.control("sim.aboutToQuit");
    EXPECT_EQ(service.wait(), 0) << service.err();
    // Searched after the service has ended, so its whole DEBUG output is covered.
    for (const char* secret : {"controller-from-credential", "secret"}) {
        EXPECT_EQ(service.err().find(secret), std::string::npos) << secret;
    }
}

TEST_F(Credentials, UnreadableCredentialEndsTheStartBeforeTheServerIsCalled) {
    // A directory in place of the file cannot be read as one even by root, so the case does not
    // depend on the user who runs the tests, as permission bits would.
    fs::create_directory(directory / "server-password");
    Process service = start_service();
    EXPECT_EQ(service.wait(), 1) << service.err();
    EXPECT_NE(service.err().find("Error: the credential server-password: cannot read " +
                                 (directory / "server-password").string() + ": it is a directory (Version: 1.1.6)\n"),
              std::string::npos)
        << service.err();
    // Without a method name sim.calls lists the calls of every method, so an empty list rules out
    // a login attempt with the password from the variable.
    EXPECT_TRUE(sim.control("sim.calls").as_array().empty()) << sim.control("sim.calls");
}

}  // namespace
