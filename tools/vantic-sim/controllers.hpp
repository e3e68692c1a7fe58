#pragma once

#include "vantic-sim/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Simulated access controllers: HTTPS endpoints on loopback ports, each playing
// one controller that answers "quarn1.sync" at "/vantic.cgi" from a script.
namespace vantic_sim {

// A request to the controllers that cannot be served as asked (unknown host,
// malformed script step, no password).
class ControllerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ControllerEndpoint;

class Controllers {
public:
    // `tls` is the certificate of every endpoint; without it no controller can
    // be added. `default_password` serves controllers added without one.
    Controllers(boost::asio::io_context& io, std::optional<TlsFiles> tls, std::optional<std::string> default_password,
                std::string bind = "127.0.0.1");
    ~Controllers();
    Controllers(const Controllers&) = delete;
    Controllers& operator=(const Controllers&) = delete;

    bool can_add() const { return _tls.has_value(); }
    const std::optional<std::string>& default_password() const { return _default_password; }

    // Binds a new endpoint on a free port and returns its host, "ADDRESS:PORT".
    // Without a password the default one is used (ControllerError when there
    // is none). `script` is an array of steps and `fallback` the step used
    // once it is empty (see set_script); both may be null.
    std::string add(std::optional<std::string> password, const boost::json::value& script,
                    const boost::json::value& fallback = nullptr, std::string access_point_id = {});
    // Stops the endpoint; false for an unknown host.
    bool remove(std::string_view host);

    // Steps are objects: {"answer": V} (V is the JSON-RPC result), {"error":
    // {"code", "message", "data"}}, {"httpStatus": N, "body": TEXT} or {"body":
    // TEXT} (a raw answer), {"drop": true}, {"hang": true}; each may add
    // "delayMs" and "count" (default 1, -1: for ever). A step with "delayMs"
    // alone sends the default answer late. Replaces the queue, or appends to it;
    // `fallback`, when given, replaces the answer used once the queue is empty.
    // Throws ControllerError for an unknown host or a malformed step.
    void set_script(std::string_view host, const boost::json::value& steps, bool append = false,
                    const boost::json::value* fallback = nullptr);
    void set_password(std::string_view host, std::string password);

    // Every request received at "/vantic.cgi", in order, optionally of one host:
    // seq, host, time, monotonicMs, connection, user, authorized, method, id,
    // params (the dataset), headers (without Authorization), answered.
    // `brief`: without the datasets and headers, for watching a large site.
    boost::json::array syncs(std::optional<std::string_view> host = std::nullopt, bool brief = false) const;
    // host, accessPointId and the number of steps still queued, per controller.
    boost::json::array list() const;
    // Forgets the received requests and every queued step.
    void clear();

    // Stops every endpoint and calls `stopped` once all connections have ended.
    void stop(std::function<void()> stopped);

private:
    friend class ControllerEndpoint;
    struct Entry {
        std::shared_ptr<ControllerEndpoint> endpoint;
        std::unique_ptr<HttpServer> server;
    };
    Entry& find(std::string_view host);

    boost::asio::io_context& _io;
    std::optional<TlsFiles> _tls;
    std::optional<std::string> _default_password;
    std::string _bind;
    std::map<std::string, Entry, std::less<>> _entries;
    // Shared by all endpoints, so the order across hosts is kept. Each record
    // lies in the arena its request was parsed into: a received dataset is
    // kept without a copy.
    std::vector<boost::json::value> _syncs;
    std::int64_t _sequence = 0;
};

}  // namespace vantic_sim
