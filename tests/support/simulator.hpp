#pragma once

#include "jsonrpc/client_base.hpp"
#include "support/process.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A vantic-sim process on a free loopback port, steered through its control
// interface with the project's blocking JSON-RPC client.
class Simulator {
public:
    static constexpr std::string_view user = "rpc";
    static constexpr std::string_view password = "secret";

    explicit Simulator(std::vector<std::string> extra_args = {});
    ~Simulator();

    int port() const { return _port; }
    // "http://127.0.0.1:PORT", or the address given with --bind ("http://[::1]:PORT").
    std::string address() const;

    // Calls "sim.<method>" or "Vantic.<operation>".
    boost::json::value control(std::string_view method, boost::json::array params = {}) const;
    // The same with named parameters.
    boost::json::value control_named(std::string_view method, boost::json::object named) const;
    boost::json::value vantic(std::string_view operation, boost::json::array params = {}) const;

    // The channels as sim.frames reports them.
    boost::json::array channels() const;
    // The "method" of every text frame of a channel, in order.
    std::vector<std::string> frame_methods(const boost::json::value& channel) const;

    Process& process() { return *_process; }

private:
    boost::json::value call(std::string_view method, jsonrpc::Params params) const;

    std::unique_ptr<Process> _process;
    std::string _host;
    int _port = 0;
};

// Polls `condition` until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_support
