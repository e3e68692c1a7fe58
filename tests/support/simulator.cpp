/*
 * Runs the simulator program as a child process and talks to it over JSON-RPC. The constructor
 * blocks until the child reports its listening address, and later calls build their URL from the
 * host and port parsed there. The remote calls differ in how they pack parameters and name the
 * method, and end in `call`, which makes a new client for each request.
 */
#include "support/simulator.hpp"

#include "jsonrpc/synchronous/client.hpp"
#include "support/paths.hpp"

#include <boost/json/object.hpp>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace json = boost::json;

Simulator::Simulator(std::vector<std::string> extra_args) {
    std::vector<std::string> args{"--port", "0", "--password", std::string(password)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    _process = std::make_unique<Process>(vantic_sim_binary(), args);
    // "listening HOST:PORT", the host as --bind gave it (127.0.0.1 by default).
    const std::string prefix = "listening ";
    // Waiting for the newline ensures a whole line; rfind from position 0 tests for the prefix.
    if (!_process->wait_for_out("\n") || _process->out().rfind(prefix, 0) != 0) {
        throw std::runtime_error("vantic-sim did not start: " + _process->err());
    }
    const std::string out = _process->out();
    const std::string line = out.substr(prefix.size(), out.find('\n') - prefix.size());
    const std::size_t colon = line.rfind(':');
    _host = line.substr(0, colon);
    _port = std::stoi(line.substr(colon + 1));
}

Simulator::~Simulator() {
    _process->signal(SIGTERM);
    // If the child outlasts these 10 seconds, the destructor of `_process` kills it.
    _process->wait(std::chrono::seconds(10));
}

std::string Simulator::address() const {
    const bool ipv6 = _host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + _host + "]" : _host) + ":" + std::to_string(_port);
}

json::value Simulator::control(std::string_view method, json::array params) const {
    return call(method, jsonrpc::Params{std::move(params), {}});
}

json::value Simulator::control_named(std::string_view method, json::object named) const {
    return call(method, jsonrpc::Params{{}, std::move(named)});
}

json::value Simulator::call(std::string_view method, jsonrpc::Params params) const {
    jsonrpc::ClientOptions options;
    options.url = address() + "/rpc";
    options.auth = jsonrpc::Auth{std::string(user), std::string(password)};
    auto client = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(options);
    return client->call(method, std::move(params));
}

json::value Simulator::vantic(std::string_view operation, json::array params) const {
    return control("Vantic." + std::string(operation), std::move(params));
}

json::array Simulator::channels() const {
    json::value frames = control("sim.frames");
    return frames.is_array() ? frames.get_array() : json::array{};
}

std::vector<std::string> Simulator::frame_methods(const json::value& channel) const {
    std::vector<std::string> methods;
    for (const auto& frame : channel.at("frames").get_array()) {
        const json::object& record = frame.get_object();
        const json::value* message = record.if_contains("json");
        // Frames without a JSON object holding "method" are skipped, so positions in the result
        // need not match those in `frames`.
        if (message && message->is_object() && message->get_object().contains("method")) {
            methods.emplace_back(message->at("method").get_string());
        }
    }
    return methods;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the clock, so it runs at least once even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testing_support
