// A controller's answer and everything the updater does with it: one delivery
// of a fixed dataset to a local HTTPS controller whose response body is the
// input up to its first NUL byte, with a local management server behind the
// updater. The parts after further NUL bytes are the server's response bodies
// in call order; once they run out the server answers {"id": "100"}.
//
// Expected outcomes of a bad answer are the failures a delivery job retries:
// ControllerAnswerError, a JSON-RPC error, a TransportError, and the plain
// runtime_error for a created authorization point without an id.
#include "jsonrpc/errors.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "quarnsync/service/log.hpp"
#include "support/assembled_site.hpp"
#include "support/http_server.hpp"
#include "support/test_certificates.hpp"
#include "vantic/extension.hpp"
#include "vantic/rpc.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace {

using testing_support::HttpServer;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

constexpr std::string_view default_server_answer = R"({"jsonrpc":"2.0","result":{"id":"100"},"id":null})";

// The rows of access point 1 with two authorization points, one mirroring
// access object "7"; its controller reported identity "QS-1" and
// access-object hash "h0".
constexpr std::string_view site_text = R"({"models": {
  "AccessPoints": [{"id": "1", "label": "Main door", "function": 2}],
  "AuthorizationPoints": [{"id": "1", "label": "Front door", "accessPointId": "1"},
                          {"id": "2", "label": "Back door", "accessPointId": "1"}],
  "Properties": [
    {"id": "100", "label": "Properties", "propertyType": 0, "parentId": "0", "valueSpecId": "0"},
    {"id": "101", "label": "Controller", "propertyType": 0, "parentId": "100", "valueSpecId": "0"},
    {"id": "20", "label": "ID", "propertyType": 1, "parentId": "101", "valueSpecId": "0"},
    {"id": "21", "label": "AOHash", "propertyType": 1, "parentId": "101", "valueSpecId": "0"},
    {"id": "22", "label": "Host", "propertyType": 1, "parentId": "101", "valueSpecId": "0"},
    {"id": "23", "label": "Password", "propertyType": 9, "parentId": "101", "valueSpecId": "0"},
    {"id": "24", "label": "AOID", "propertyType": 1, "parentId": "101", "valueSpecId": "0"}],
  "AccessPointPropertyData": [{"id": "1", "baseId": "1", "propertyId": "20", "value": "QS-1"},
                              {"id": "2", "baseId": "1", "propertyId": "21", "value": "h0"}],
  "AuthPointPropertyData": [{"id": "3", "baseId": "1", "propertyId": "24", "value": "7"}]}})";

// The answers both servers give, set before each delivery.
struct Script {
    std::mutex mutex;
    std::string controller_answer;
    std::deque<std::string> server_answers;
};

ScriptedResponse body_response(std::string body) {
    ScriptedResponse response;
    response.body = std::move(body);
    return response;
}

struct Delivery {
    Script script;
    testing_support::TestCertificates certificates;
    HttpServer controller{testing_support::TlsFiles{certificates.server_certificate_file(),
                                                    certificates.server_key_file()}};
    HttpServer server;
    std::ostream discarded{nullptr};
    boost::asio::io_context io;
    vantic::BaseExtension extension{io.get_executor(), server.url(""), "fuzz", "1", jsonrpc::Auth{"rpc", "secret"},
                                    {}, vantic::blocking_client_class()};
    quarnsync::Updater updater{io.get_executor(), extension.get_rpc(),
                               quarnsync::UpdaterOptions{.client_timeout = std::chrono::seconds(10),
                                                         .default_controller_password = "secret",
                                                         .controller_ca_file = certificates.ca_file()}};
    const quarnsync::ControllerDataset dataset = testing_support::assembled_dataset(site_text);
    const std::string host = "127.0.0.1:" + std::to_string(controller.port());

    Delivery() {
        controller.respond_with([this](const RecordedRequest&) {
            std::lock_guard lock(script.mutex);
            return body_response(script.controller_answer);
        });
        server.respond_with([this](const RecordedRequest&) {
            std::lock_guard lock(script.mutex);
            if (script.server_answers.empty()) return body_response(std::string(default_server_answer));
            std::string answer = std::move(script.server_answers.front());
            script.server_answers.pop_front();
            return body_response(std::move(answer));
        });
        // Every log line is formatted, none is printed.
        quarnsync::log::set_sink(discarded);
        quarnsync::log::set_level(quarnsync::log::Level::DEBUG);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Delivery delivery;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    {
        std::lock_guard lock(delivery.script.mutex);
        std::size_t end = input.find('\0');
        delivery.script.controller_answer = std::string(input.substr(0, end));
        delivery.script.server_answers.clear();
        while (end != std::string_view::npos) {
            const std::size_t start = end + 1;
            end = input.find('\0', start);
            delivery.script.server_answers.emplace_back(input.substr(start, end - start));
        }
    }

    quarnsync::CreatedAuthpoints created;
    try {
        delivery.updater.update_controller(delivery.host, delivery.dataset, created);
    } catch (const quarnsync::ControllerAnswerError&) {
    } catch (const jsonrpc::JsonRpcError&) {
    } catch (const jsonrpc::TransportError&) {
    } catch (const std::runtime_error& failure) {
        if (typeid(failure) != typeid(std::runtime_error)) throw;
    }
    delivery.controller.forget_requests();
    delivery.server.forget_requests();
    return 0;
}
