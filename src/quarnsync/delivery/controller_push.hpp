#pragma once

#include "jsonrpc/client_base.hpp"
#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/delivery/authpoint_reconciliation.hpp"
#include "quarnsync/delivery/controller_states.hpp"
#include "quarnsync/delivery/controller_status.hpp"
#include "quarnsync/delivery/controller_trust.hpp"
#include "quarnsync/delivery/created_authpoints.hpp"
#include "quarnsync/delivery/delivery_limit.hpp"
#include "quarnsync/delivery/event_log.hpp"
#include "quarnsync/delivery/property_definitions.hpp"
#include "quarnsync/delivery/server_system_info.hpp"
#include "quarnsync/delivery/updater_options.hpp"
#include "quarnsync/server/management_server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace jsonrpc {
class CertificateError;
}

namespace quarnsync {

// Delivers a dataset to its controller with "quarn1.sync" and writes the
// answer back into the management server. Keeps the controllers' clients in
// the controller state table; for parallel deliveries also keeps the number of
// calls in flight within its limit and knows which job owns each host.
class ControllerPush {
public:
    // The version of the controller interface, sent with every sync call.
    static constexpr std::string_view INTERFACE_VERSION = "1.0";

    // The referenced parts must outlive the push.
    ControllerPush(boost::asio::any_io_executor executor, ManagementServer server, const UpdaterOptions& options,
                   ControllerStates& states, const ServerSystemInfo& systeminfo,
                   const AuthpointReconciliation& authpoints, const PropertyDefinitions& property_definitions);
    ControllerPush(const ControllerPush&) = delete;
    ControllerPush& operator=(const ControllerPush&) = delete;

    // A blocking delivery: the call and the write-back block the loop thread.
    // Yields the answer. `created` is the delivery job's memory of the points
    // it created.
    boost::json::value update_controller(const std::string& host, const ControllerDataset& dataset,
                                         CreatedAuthpoints& created);
    // A parallel delivery: the call runs on the non-blocking transport within
    // the delivery limit while the loop goes on; the answer is then written
    // back in one piece, blocking the loop. When another job has taken over the
    // host (or the push is closed) meanwhile, the answer is dropped and the
    // attempt ends as cancelled.
    boost::asio::awaitable<boost::json::value> update_controller_async(const std::string& host,
                                                                       const ControllerDataset& dataset,
                                                                       CreatedAuthpoints& created,
                                                                       std::uint64_t delivery);

    // The host's parallel deliveries belong from now on to a new job, whose
    // number this yields.
    std::uint64_t take_over(const std::string& host);
    // Forgets which job owns the host's parallel deliveries.
    void forget(const std::string& host);

    // No parallel delivery starts a call from now on, and none writes back.
    void close();
    // Cuts every controller call in flight short.
    void cancel_calls_in_flight();

    std::size_t parallel_deliveries() const { return _parallel_deliveries; }

    // Deliveries report what they send and what the controllers confirm here.
    void report_to(ControllerStatus& status) { _status = &status; }
    // Reads the controllers' CA file again; the kept clients go, so that the
    // next call of each controller is checked against the trust now in force.
    // Yields why the file cannot be used, when so: the trust stays as it was.
    std::optional<std::string> reload_trust();

private:
    // The client for `host` with these credentials: the kept one, or a new one
    // that replaces it.
    std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> _controller_client(const std::string& host,
                                                                            const std::string& password);
    jsonrpc::ClientOptions _controller_client_options(const std::string& host, const std::string& password) const;
    std::shared_ptr<jsonrpc::asynchronous::JsonRpcClient> _nonblocking_controller_client(
        const std::string& host, const std::string& password);
    // Adds to a refused certificate's text which trust is in force and how to change it.
    [[noreturn]] void _throw_with_trust_hint(const jsonrpc::CertificateError& failure) const;
    std::string _controller_password(const std::string& host, const boost::json::object& controller,
                                     const boost::json::value& accesspoint_id) const;
    // Handles a controller's answer: confirmation, identity, access objects,
    // properties and messages. Yields the answer.
    boost::json::value _write_back(const std::string& host, const ControllerDataset& dataset,
                                   const boost::json::object& controller, const boost::json::value& accesspoint_id,
                                   const boost::json::value& answer, CreatedAuthpoints& created);
    // Whether the job `delivery` still owns the host's deliveries.
    bool _is_current_delivery(const std::string& host, std::uint64_t delivery) const;

    boost::asio::any_io_executor _executor;
    ManagementServer _rpc;
    EventLog _events;
    ControllerStates& _states;
    const ServerSystemInfo& _systeminfo;
    const AuthpointReconciliation& _authpoints;
    const PropertyDefinitions& _property_definitions;
    std::chrono::seconds _client_timeout;
    std::optional<std::string> _default_controller_password;
    ControllerTrust _trust;
    ControllerStatus* _status = nullptr;
    std::uint64_t _controller_answer_limit;
    std::size_t _parallel_deliveries;
    DeliveryLimit _delivery_limit;
    // The job that now owns each host's parallel deliveries.
    std::map<std::string, std::uint64_t> _current_delivery;
    std::uint64_t _next_delivery = 0;
    bool _stopping = false;
    // One signal per controller call in flight, for cancel_calls_in_flight().
    std::list<boost::asio::cancellation_signal*> _calls_in_flight;
};

}  // namespace quarnsync
