#pragma once

#include "vantic-sim/http_server.hpp"
#include "vantic-sim/site.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantic_sim {

class Controllers;

struct Credentials {
    std::string user;
    std::string password;
};

// The simulated management server: JSON-RPC 2.0 at "/rpc" (the "Vantic."
// operations and the "sim." control interface), the notification channel at
// "/ws". Both need HTTP Basic credentials. Writes announce the changed models
// on every open channel.
class Simulator : public RequestHandler, public WebSocketHandler {
public:
    Simulator(Site site, Credentials credentials);

    // Called after the answer to "sim.quit" has been sent.
    void set_quit_handler(std::function<void()> quit) { _quit = std::move(quit); }
    // While set, WebSocket handshakes are never answered.
    void hang_handshake(bool hang) { _hang_handshake = hang; }
    // The simulated controllers that the "sim." controller operations manage.
    void set_controllers(Controllers* controllers) { _controllers = controllers; }

    // Adds a simulated controller for every controller access point of the
    // site and writes its host into the access point's Controller/Host value.
    // The password is the access point's Controller/Password value when it has
    // one, else the controllers' default. Returns (access point id, host) pairs.
    std::vector<std::pair<std::string, std::string>> serve_site_controllers();

    HttpResponse handle(const HttpRequest& request) override;
    std::optional<HttpResponse> check_upgrade(const HttpRequest& request) override;
    void on_open(const std::shared_ptr<WebSocketChannel>& channel, const HttpRequest& request) override;
    void on_message(WebSocketChannel& channel, std::string data, bool text) override;
    void on_close(WebSocketChannel& channel, const std::string& how) override;

private:
    // An injected answer for the next calls of a method (see "sim.fail").
    struct Fault {
        std::string method;
        int remaining = 1;  // negative: until cleared
        std::optional<std::int64_t> code;
        std::string message;
        std::optional<boost::json::value> data;
        unsigned http_status = 0;
        std::optional<std::string> body;
        std::optional<boost::json::value> result;
        // A result given as JSON text, answered as it is written.
        std::optional<std::string> result_text;
        // Only calls whose first parameter is this text (a getModel of one model).
        std::optional<std::string> first_param;
        std::chrono::milliseconds delay{0};
        std::chrono::milliseconds byte_pause{0};
        bool hang = false;
    };
    struct Channel {
        std::shared_ptr<WebSocketChannel> link;  // null once closed
        boost::json::object record;              // what "sim.frames" reports
    };
    using Operation = std::function<boost::json::value(const boost::json::value& params)>;

    void add_vantic_operations();
    void add_control_operations();
    void add_controller_operations();
    // Adds a controller, for an access point when one is named (see "sim.addController").
    std::string add_controller(const std::string& access_point_id, std::optional<std::string> password,
                               const boost::json::value& script, const boost::json::value& fallback);
    std::optional<std::string> authenticate(const HttpRequest& request) const;
    std::optional<Fault> take_fault(const std::string& method, const boost::json::value& params);
    Fault parse_fault(const boost::json::value& params) const;

    // Announces each model as a "notify" message on every open channel.
    void announce(const std::vector<std::string>& models);
    std::size_t broadcast(const std::function<void(WebSocketChannel&)>& action);
    std::size_t send_notify(const boost::json::value* params);
    boost::json::value write(const WriteOutcome& outcome);

    Site _site;
    Credentials _credentials;
    std::function<void()> _quit;
    bool _hang_handshake = false;
    std::map<std::string, Operation, std::less<>> _operations;
    boost::json::array _calls;
    std::int64_t _call_sequence = 0;
    std::map<std::uint64_t, Channel> _channels;
    std::vector<Fault> _faults;
    std::function<void()> _after_send;  // set by an operation for the response being built
    Controllers* _controllers = nullptr;
};

}  // namespace vantic_sim
