/*
 * Checks that a delivery which cannot go through names the setting to correct. Each test builds an
 * Updater with the options of its case, calls update_controller and compares the text of the
 * failure that leaves the call. One failure is a password found neither in the dataset nor in the
 * options. The other is a certificate that a local TLS server presents and that the configured
 * trust does not cover.
 */
#include "quarnsync/delivery/updater.hpp"

#include "jsonrpc/errors.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "support/assembled_site.hpp"
#include "support/http_server.hpp"
#include "support/test_certificates.hpp"
#include "vantic/extension.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

// One controller access point "1" labelled "Main door", without a Password
// value of its own.
ControllerDataset main_door() {
    return testing_support::assembled_dataset(
        R"({"models": {"AccessPoints": [{"id": "1", "label": "Main door", "function": 2}]}})");
}

// Nothing here reaches the management server: a delivery fails before it
// writes anything back.
class ControllerDelivery : public ::testing::Test {
protected:
    // The Updater gets the executor of io and the client of the extension, so it has to go before
    // the fixture does. As a local of the test body it does.
    Updater updater_with(UpdaterOptions options) { return Updater(io.get_executor(), extension.get_rpc(), options); }

    boost::asio::io_context io;
    // Members are initialised in the order of their declaration: io has to stay above the
    // extension, which takes its executor.
    vantic::BaseExtension extension{io.get_executor(), "http://127.0.0.1:1", "test", ""};
};

TEST_F(ControllerDelivery, MissingPasswordNamesTheHostAndTheAccessPoint) {
    Updater updater = updater_with({});
    try {
        updater.update_controller("10.0.0.7:8443", main_door());
        // FAIL returns from the test. A failure of another type is not caught here, and GoogleTest
        // reports it as a failed test.
        FAIL() << "no failure";
    } catch (const ControllerPasswordMissing& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "No controller password for 10.0.0.7:8443 (access point 1 'Main door'): the access point has "
                  "none and no default controller password is configured (QUARNSYNC_CONTROLLER_PASSWORD or the "
                  "credential controller-password)");
    }
}

struct TrustCase {
    const char* name;
    bool with_other_authority;  // else the system's certificates
    // A fragment may hold the placeholder {file}, because the path of the authority's file is
    // known only while the test runs.
    std::vector<std::string> text_has;
    // GoogleTest finds this by argument-dependent lookup and prints the name of the case instead
    // of the bytes of the struct.
    friend void PrintTo(const TrustCase& trust, std::ostream* out) { *out << trust.name; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring a second ::testing::Test
// next to the one of ControllerDelivery.
class ControllerCertificate : public ControllerDelivery, public ::testing::WithParamInterface<TrustCase> {};

// The controller's certificate is signed by an authority that the service does
// not trust: the failure says which setting decides the trust.
TEST_P(ControllerCertificate, RefusalNamesTheTrustSetting) {
    testing_support::TestCertificates controller_authority;
    // This authority does not sign the controller's certificate, so trusting its file must still
    // end in a refusal.
    testing_support::TestCertificates other_authority;
    testing_support::HttpServer controller(testing_support::TlsFiles{
        controller_authority.server_certificate_file(), controller_authority.server_key_file()});
    std::optional<std::string> ca_file;
    if (GetParam().with_other_authority) ca_file = other_authority.ca_file();
    // main_door() brings no password. The default one keeps the missing password from being the
    // failure that is seen.
    Updater updater = updater_with({.default_controller_password = "secret", .controller_ca_file = ca_file});

    const std::string host = fmt::format("127.0.0.1:{}", controller.port());
    try {
        updater.update_controller(host, main_door());
        FAIL() << "no failure";
    } catch (const jsonrpc::CertificateError& failure) {
        const std::string text = failure.what();
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the text begins with this prefix.
        EXPECT_EQ(text.rfind("TLS failure with " + host + ": ", 0), 0u) << text;
        for (std::string fragment : GetParam().text_has) {
            // The loop variable is a copy, since the parameter is const and the placeholder is
            // replaced in place. The 6 is the length of "{file}".
            if (const auto at = fragment.find("{file}"); at != std::string::npos) {
                fragment.replace(at, 6, other_authority.ca_file());
            }
            EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\n" << text;
        }
    }
    // The refusal comes before any HTTP request, so the controller has received neither the
    // records nor the password.
    EXPECT_TRUE(controller.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Trust, ControllerCertificate,
    ::testing::Values(TrustCase{"SystemCertificates", false,
                                {"the system's trusted certificates", "set QUARNSYNC_CONTROLLER_CA_FILE"}},
                      TrustCase{"OtherAuthorityFile", true, {"QUARNSYNC_CONTROLLER_CA_FILE={file}"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnsync
