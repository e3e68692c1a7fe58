// The blocking and the non-blocking JSON-RPC transports against the same
// controller failures, over real TLS: deliveries on either report a failure
// with the same kind and the same text.
#include "jsonrpc/asynchronous/client.hpp"
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "support/coroutine_runner.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

namespace json = boost::json;
using jsonrpc::ClientOptions;
using jsonrpc::TransportError;
using testing_support::Simulator;

constexpr const char* controller_password = "ctl-secret";

// How a call ended, as a comparable text.
std::string outcome(const std::function<void()>& call) {
    // An exception of a type other than these two passes through and fails the test, so an
    // unexpected error never becomes a comparable text.
    try {
        call();
        return "answered";
    } catch (const jsonrpc::JsonRpcError& error) {
        return "JSON-RPC error " + std::to_string(error.code) + ": " + error.what();
    } catch (const TransportError& error) {
        // The kind goes in as its number, so two failures with the same words but different kinds
        // still compare unequal.
        return "transport failure " + std::to_string(static_cast<int>(error.kind())) + ": " + error.what();
    }
}

// Later members have defaults, so a case names only what differs; `FailureCase{"HttpStatus",
// step}` keeps a trusting client and a timeout of 10.
struct FailureCase {
    std::string name;
    // The script step of the controller, for both calls; null: no controller listens.
    json::value step;
    // Whether the client trusts the controllers' authority.
    bool trusted = true;
    double timeout = 10;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class TransportFailures : public testing::TestWithParam<FailureCase> {
protected:
    // Call it once per test: each call adds another controller, and both clients must share one
    // script.
    std::string controller_url() {
        const FailureCase& failure = GetParam();
        json::object settings{{"password", controller_password}};
        if (!failure.step.is_null()) {
            json::value step = failure.step;
            // One step for the blocking call and one for the non-blocking call. The step is edited
            // in a copy because the parameter is const, and it has to be a JSON object.
            step.as_object()["count"] = 2;
            settings["script"] = json::array{step};
        }
        const std::string host(sim.control("sim.addController", {settings}).as_string());
        // Adding the controller first yields a well-formed address; removing it then leaves that
        // address with no listener, so the connection is refused.
        if (failure.step.is_null()) sim.control("sim.removeController", {json::value(host)});
        return "https://" + host + "/vantic.cgi";
    }

    // Both clients take their options from here, so a difference in outcome can come only from the
    // transport.
    ClientOptions options(const std::string& url) const {
        return ClientOptions{.url = url,
                             .timeout = GetParam().timeout,
                             .auth = jsonrpc::Auth{"rpc", controller_password},
                             .further = {{"verify", GetParam().trusted ? certs.ca_file() : foreign.ca_file()}}};
    }

    // Declared before `sim`, whose initializer reads this directory; members are built in
    // declaration order and destroyed in reverse.
    testing_support::TestCertificates certs;
    // The simulator is not started with this set, so its authority does not vouch for the
    // controllers' certificates. Cases with `trusted` false verify against it.
    testing_support::TestCertificates foreign;
    Simulator sim{{"--certs", certs.directory().string()}};
};

TEST_P(TransportFailures, SameKindAndTextOnBothTransports) {
    const std::string url = controller_url();
    const json::object dataset{{"accesspoints", json::object{}}};

    const auto blocking = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(options(url));
    const std::string blocking_outcome = outcome([&] { blocking->call("quarn1.sync", {.kwargs = dataset}); });

    // Declared before the client that uses its executor, so the loop outlives the client.
    boost::asio::io_context loop;
    const auto nonblocking = std::make_shared<jsonrpc::asynchronous::JsonRpcClient>(loop.get_executor(), options(url));
    const std::string nonblocking_outcome = outcome(
        [&] { testing_support::run_coroutine(loop, nonblocking->call("quarn1.sync", {.kwargs = dataset})); });

    // Without this check, two answered calls would compare equal and the case would pass without
    // any failure having happened.
    EXPECT_NE(blocking_outcome, "answered");
    EXPECT_EQ(nonblocking_outcome, blocking_outcome);
}

// UntrustedCertificate scripts a good answer, so a client that skipped verification would end as
// "answered" and fail the test. Trickle sends its answer with 400 ms pauses, so the transports
// must agree on when a slow but moving answer has taken too long.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportFailures,
    testing::Values(FailureCase{"RefusedConnection", nullptr},
                    FailureCase{"UntrustedCertificate", json::parse(R"({"answer": {"result": true}})"), false},
                    FailureCase{"TimeOut", json::parse(R"({"hang": true})"), true, 1},
                    FailureCase{"Trickle", json::parse(R"({"bytePauseMs": 400})"), true, 1},
                    FailureCase{"DroppedConnection", json::parse(R"({"drop": true})")},
                    FailureCase{"HttpStatus", json::parse(R"({"httpStatus": 500, "body": "down"})")},
                    FailureCase{"BodyNotJson", json::parse(R"({"body": "not json"})")},
                    FailureCase{"ErrorResponse", json::parse(R"({"error": {"code": 1, "message": "busy"}})")}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
