#pragma once

#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/delivery/authpoint_reconciliation.hpp"
#include "quarnsync/assembly/controller_host.hpp"
#include "quarnsync/delivery/controller_push.hpp"
#include "quarnsync/delivery/controller_states.hpp"
#include "quarnsync/delivery/controller_status.hpp"
#include "quarnsync/delivery/created_authpoints.hpp"
#include "quarnsync/delivery/property_definitions.hpp"
#include "quarnsync/delivery/server_system_info.hpp"
#include "quarnsync/delivery/update_dispatch.hpp"
#include "quarnsync/delivery/updater_options.hpp"
#include "quarnsync/jobs/job_runner.hpp"
#include "vantic/rpc.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jsonrpc::synchronous {
class JsonRpcClient;
}

namespace quarnsync {

// Keeps every controller supplied with its dataset: remembers what each
// controller last confirmed, runs one delivery job per controller host and
// writes the outcomes into the management server. Lives on the event-loop
// thread; its server calls block that thread, and so do its controller calls
// unless parallel deliveries are configured.
//
// The updater is the one object the service holds; each of its concerns is a
// part of its own, to which it passes its operations on.
class Updater {
public:
    // The version of the controller interface, sent with every sync call.
    static constexpr std::string_view INTERFACE_VERSION = ControllerPush::INTERFACE_VERSION;

    // One entry of the controller state table.
    using ControllerState = ControllerStates::State;

    // `executor` runs the delivery jobs.
    Updater(boost::asio::any_io_executor executor, vantic::RpcWrapper rpc, UpdaterOptions options = {});
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // No delivery job starts from now on: a start already scheduled ends
    // without running its job.
    void close();
    // Closes, then stops every delivery job, one after another; returns when
    // all have ended. Controller calls in flight are cancelled first.
    boost::asio::awaitable<void> stop();

    // Controller state table.
    // Whether `controller` differs, as JSON content, from the host's confirmed
    // dataset (an empty object when the host has no entry).
    // `memo` may carry outcomes over the datasets of one table.
    bool has_changed_controller_data(const ControllerHost& host, const ControllerDataset& controller,
                                     ComparisonMemo* memo = nullptr) const;
    void set_controller_data(const ControllerHost& host, ControllerDataset controller);
    // Gives the host's confirmed dataset memory of its own, so that a
    // controller that stays behind holds no outdated prepared maps.
    void detach_controller_data(const ControllerHost& host);
    // Null when the host has no entry or no client yet.
    std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> get_controller_rpc(const ControllerHost& host) const;
    void set_controller_rpc(const ControllerHost& host, std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> rpc);

    // Retry predicate of a delivery job: every failure is retried except a
    // JSON-RPC error in the protocol range.
    static bool should_retry_for_exception(const std::exception_ptr& failure);
    // Reports the failure that ended a delivery job for the access point in
    // the server's event log and the service log; yields null.
    boost::json::value handle_exception(const boost::json::value& accesspoint_id, const std::exception_ptr& failure);

    // Dispatch pass over a new table of controller datasets: property
    // bootstrap, host checks, and a delivery job for every controller whose
    // dataset differs from the one it last confirmed. Jobs start after the pass.
    void update_controllers(const ControllerTable& controllers);
    // Forgets the hosts of the state table that are not among `hosts` and
    // stops their jobs (later, in tasks of their own).
    void remove_nonexistent_controller_data(const std::vector<ControllerHost>& hosts);

    // Delivers one dataset (holding one access point) to the controller at
    // `host` with "quarn1.sync" and writes the answer back into the server.
    // Yields the answer. Blocks the loop thread for the whole delivery.
    // `created` is the delivery job's memory of the points it created.
    boost::json::value update_controller(const std::string& host, const ControllerDataset& dataset,
                                         CreatedAuthpoints& created);
    // The same for a delivery without earlier attempts.
    boost::json::value update_controller(const std::string& host, const ControllerDataset& dataset);
    // The same as a parallel delivery: the call runs on the non-blocking
    // transport within the delivery limit while the loop goes on; the answer is
    // then written back in one piece, blocking the loop as the blocking
    // delivery does. `delivery` names the job; when another job has taken over
    // the host (or the updater stops) meanwhile, the answer is dropped and the
    // attempt ends as cancelled, so that it cannot overwrite the newer job's outcome.
    boost::asio::awaitable<boost::json::value> update_controller_async(const std::string& host,
                                                                       const ControllerDataset& dataset,
                                                                       CreatedAuthpoints& created,
                                                                       std::uint64_t delivery);

    // Mirrors the controller's access objects as the authorization points of
    // the dataset's access point: deletes, renames and creates them. A point
    // in `created` counts as mirroring its access object: it is completed
    // (AOID) and renamed, never created again; new points are added to it.
    void update_authpoints(const boost::json::object& controller, const boost::json::array& access_objects,
                           CreatedAuthpoints& created);
    // The same without a memory of earlier attempts.
    void update_authpoints(const boost::json::object& controller, const boost::json::array& access_objects);
    // Creates the user-class definitions that the controller lists and the
    // server lacks. `properties` is a list or null. A label that is not one
    // plain name (empty, ".", "..", or holding "/") fails the whole list with
    // ControllerAnswerError before any call.
    void update_properties(const boost::json::object& controller, const boost::json::value& properties);

    // Creates the controller property definitions that `properties` (a
    // dataset's "properties") lacks; true when a create call succeeded.
    bool check_properties(const boost::json::object& properties);
    // Fetches the server's system information and fails with
    // ServerVersionError when the server's software is too old.
    void check_version();

    // Reads the controllers' CA file again and delivers at once every
    // controller that has not confirmed its current dataset. Yields why the CA
    // file cannot be used, when so: the trust read before stays in force.
    std::optional<std::string> reload();

    // Where each controller stands, for the operators.
    ControllerStatus& controller_status() { return _status; }
    const ControllerStatus& controller_status() const { return _status; }

    const boost::json::object& systeminfo() const { return _systeminfo.fields(); }
    const std::map<ControllerHost, ControllerState>& controller_states() const { return _states.entries(); }
    const JobRunner& job_runner() const { return _jobRunner; }

private:
    // A part refers only to the parts declared before it.
    ServerSystemInfo _systeminfo;
    ControllerStatus _status;
    ControllerStates _states;
    AuthpointReconciliation _authpoints;
    PropertyDefinitions _property_definitions;
    JobRunner _jobRunner;
    ControllerPush _push;
    UpdateDispatch _dispatch;
};

}  // namespace quarnsync
