#pragma once

#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/assembly/controller_host.hpp"
#include "quarnsync/delivery/controller_push.hpp"
#include "quarnsync/delivery/controller_states.hpp"
#include "quarnsync/delivery/controller_status.hpp"
#include "quarnsync/delivery/created_authpoints.hpp"
#include "quarnsync/delivery/event_log.hpp"
#include "quarnsync/delivery/property_definitions.hpp"
#include "quarnsync/jobs/job_runner.hpp"
#include "quarnsync/jobs/retry_handler.hpp"
#include "quarnsync/server/management_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace quarnsync {

// Turns each new table of controller datasets into delivery jobs: bootstraps
// the property definitions, checks the hosts, and starts one job for every
// controller whose dataset differs from the one it last confirmed.
class UpdateDispatch {
public:
    // The referenced parts must outlive the dispatch.
    UpdateDispatch(ManagementServer server, const PropertyDefinitions& property_definitions,
                   ControllerStates& states, ControllerPush& push, JobRunner& jobRunner, ControllerStatus& status,
                   std::optional<std::chrono::seconds> retry_failed = std::nullopt);
    UpdateDispatch(const UpdateDispatch&) = delete;
    UpdateDispatch& operator=(const UpdateDispatch&) = delete;

    // The dispatch pass over a new table. Jobs start after the pass.
    void update_controllers(const ControllerTable& controllers);
    // Forgets the hosts of the state table that are not among `hosts` and
    // stops their jobs (later, in tasks of their own).
    void remove_nonexistent_controller_data(const std::vector<ControllerHost>& hosts);

    // Delivers at once every controller whose current dataset it has not
    // confirmed, unless a call to it runs now; a job waiting for its next
    // attempt or round is replaced.
    void redeliver_behind();

    // Retry predicate of a delivery job: every failure is retried except a
    // JSON-RPC error in the protocol range.
    static bool should_retry_for_exception(const std::exception_ptr& failure);
    // Reports the failure that ended a delivery job for the access point in
    // the server's event log and the service log; yields null.
    boost::json::value handle_exception(const boost::json::value& accesspoint_id,
                                        const std::exception_ptr& failure) const;

private:
    // The dataset of the last pass for a host whose controller has not confirmed it.
    struct Behind {
        ControllerDataset dataset;
        boost::json::value accesspoint_id;
    };

    void _schedule_delivery(const std::string& host, const ControllerDataset& dataset,
                            const boost::json::value& accesspoint_id);
    // The delivery job of the dataset, reporting to the status as `job`.
    std::shared_ptr<RetryHandler> _delivery_handler(const std::string& host, const ControllerDataset& dataset,
                                                    const boost::json::value& accesspoint_id, std::uint64_t job);
    // After the failed delivery `job`, with retries of failed deliveries on.
    void _schedule_retry_round(const std::string& host, std::uint64_t job);
    boost::asio::awaitable<boost::json::value> _observed_attempt(std::string host, ControllerDataset dataset,
                                                                 std::shared_ptr<CreatedAuthpoints> created,
                                                                 std::uint64_t delivery, std::uint64_t job);
    // The operation of a parallel delivery job, which from now on owns the host's deliveries.
    RetryOperation _parallel_delivery(const std::string& host, const ControllerDataset& dataset,
                                     std::shared_ptr<CreatedAuthpoints> created, std::uint64_t job);

    EventLog _events;
    const PropertyDefinitions& _property_definitions;
    ControllerStates& _states;
    ControllerPush& _push;
    JobRunner& _jobRunner;
    ControllerStatus& _status;
    std::optional<std::chrono::seconds> _retry_failed;
    std::map<std::string, Behind> _behind;
};

}  // namespace quarnsync
