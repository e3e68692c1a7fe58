#pragma once

#include "jsonrpc/client_base.hpp"
#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/delivery_limit.hpp"
#include "quarnsync/jobs/job_runner.hpp"
#include "quarnsync/jobs/retry_handler.hpp"
#include "quarnsync/records/json_content.hpp"
#include "quarnsync/server/management_server.hpp"
#include "vantic/rpc.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace jsonrpc {
class CertificateError;
}

namespace jsonrpc::synchronous {
class JsonRpcClient;
}

namespace jsonrpc::asynchronous {
class JsonRpcClient;
}

namespace quarnsync {

// A controller host as the controller state table keys it: none for an access
// point without a host value, which stays apart from the empty host "".
using ControllerHost = std::optional<std::string>;

// The key of a host as the assembly gives it (a text, null, or in a broken
// site any other value, which is keyed by its JSON text).
ControllerHost controller_host(const boost::json::value& host);

// The server cannot serve this system: it reports no usable software version,
// or one that is too old.
class ServerVersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A controller's answer lacks a member that its handling needs, or holds one
// of the wrong kind. Retried like any failed delivery.
class ControllerAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Neither the access point nor the deployment gives a password for the controller.
class ControllerPasswordMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings of the updater from the command line and the deployment.
struct UpdaterOptions {
    bool keep_default_authpoint = false;
    bool keep_inexistent_authpoints = false;
    std::chrono::seconds client_timeout{300};
    // No built-in value; absent when the deployment configures none.
    std::optional<std::string> default_controller_password;
    // File of trusted certificates for controllers; absent: the system's.
    std::optional<std::string> controller_ca_file;
    // The largest answer taken from a controller, in bytes. An answer carries
    // identity, access objects, property definitions and messages, far less
    // than this; more is refused before it is held in memory.
    std::uint64_t controller_answer_limit = std::uint64_t{256} << 20;
    // 1: each delivery is a blocking call on the loop, one after another.
    // More: up to that many controller calls in flight at once on the
    // non-blocking transport, while the loop goes on.
    std::size_t parallel_deliveries = 1;
};

// The authorization points that one delivery job created. A failed attempt
// is followed by another with the same dataset, which does not list these
// points yet; the job keeps this memory so that the next attempt neither
// creates them again nor leaves one without its AOID. It lives as long as the
// job: the dataset of the next job lists the points the server announced.
struct CreatedAuthpoints {
    struct Point {
        boost::json::value id;
        // The name the point carries on the server.
        boost::json::value name;
        // Whether the point's AOID value was written.
        bool aoid_set = false;
    };
    // By access object, keyed by the JSON text of its "aoid".
    std::map<std::string, Point> points;
};

// Keeps every controller supplied with its dataset: remembers what each
// controller last confirmed, runs one delivery job per controller host and
// writes the outcomes into the management server. Lives on the event-loop
// thread; its server calls block that thread, and so do its controller calls
// unless parallel deliveries are configured.
class Updater {
public:
    // The version of the controller interface, sent with every sync call.
    static constexpr std::string_view INTERFACE_VERSION = "1.0";

    // One entry of the controller state table.
    struct ControllerState {
        // The dataset the controller last confirmed; the empty object until a confirmation.
        ControllerDataset data;
        // The client kept for this controller; null until the first delivery.
        std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> rpc;
        // The same for parallel deliveries, which use the non-blocking transport.
        std::shared_ptr<jsonrpc::asynchronous::JsonRpcClient> nonblocking_rpc;
    };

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

    const boost::json::object& systeminfo() const { return _systeminfo; }
    const std::map<ControllerHost, ControllerState>& controller_states() const { return _data; }
    const JobRunner& job_runner() const { return _jobRunner; }
    std::size_t parallel_deliveries() const { return _parallel_deliveries; }

private:
    // An event-log entry about an access point, dismissible.
    void _log_event(std::string_view templ, const boost::json::object& params, Log::Level level,
                    const boost::json::value& accesspoint_id) const;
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
    // The operation of a parallel delivery job, which from now on owns the host's deliveries.
    RetryOperation _parallel_delivery(const std::string& host, const ControllerDataset& dataset,
                                     std::shared_ptr<CreatedAuthpoints> created);
    // Whether the job `delivery` still owns the host's deliveries.
    bool _is_current_delivery(const std::string& host, std::uint64_t delivery) const;

    ManagementServer _rpc;
    boost::json::object _systeminfo;
    std::map<ControllerHost, ControllerState> _data;
    bool _keep_default_authpoint;
    bool _keep_inexistent_authpoints;
    std::chrono::seconds _client_timeout;
    JobRunner _jobRunner;
    std::optional<std::string> _default_controller_password;
    std::optional<std::string> _controller_ca_file;
    std::uint64_t _controller_answer_limit;
    boost::asio::any_io_executor _executor;
    std::size_t _parallel_deliveries;
    DeliveryLimit _delivery_limit;
    // The job that now owns each host's parallel deliveries.
    std::map<std::string, std::uint64_t> _current_delivery;
    std::uint64_t _next_delivery = 0;
    bool _stopping = false;
    // One signal per controller call in flight, for stop().
    std::list<boost::asio::cancellation_signal*> _calls_in_flight;
};

// An object id as the server's operations take it: a text as it is, none as
// the empty id, anything else as its JSON text.
std::string id_text(const boost::json::value& id);

// The dataset as the debug log shows it: the "code" of every code record and
// the "value" of every property-data record whose definition is of the
// password type or is the controller's Password definition (whatever its
// type) replaced by eight asterisks. `controller` stays as it is.
boost::json::object masked_dataset(const boost::json::object& controller);

// JSON text with the members of every object sorted by key and four spaces of
// indentation per level.
std::string pretty_sorted_json(const boost::json::value& value);

}  // namespace quarnsync
