#pragma once

#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/assembly/controller_host.hpp"
#include "quarnsync/delivery/controller_push.hpp"
#include "quarnsync/delivery/controller_states.hpp"
#include "quarnsync/delivery/created_authpoints.hpp"
#include "quarnsync/delivery/event_log.hpp"
#include "quarnsync/delivery/property_definitions.hpp"
#include "quarnsync/jobs/job_runner.hpp"
#include "quarnsync/jobs/retry_handler.hpp"
#include "quarnsync/server/management_server.hpp"

#include <boost/json/value.hpp>

#include <exception>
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
                   ControllerStates& states, ControllerPush& push, JobRunner& jobRunner);
    UpdateDispatch(const UpdateDispatch&) = delete;
    UpdateDispatch& operator=(const UpdateDispatch&) = delete;

    // The dispatch pass over a new table. Jobs start after the pass.
    void update_controllers(const ControllerTable& controllers);
    // Forgets the hosts of the state table that are not among `hosts` and
    // stops their jobs (later, in tasks of their own).
    void remove_nonexistent_controller_data(const std::vector<ControllerHost>& hosts);

    // Retry predicate of a delivery job: every failure is retried except a
    // JSON-RPC error in the protocol range.
    static bool should_retry_for_exception(const std::exception_ptr& failure);
    // Reports the failure that ended a delivery job for the access point in
    // the server's event log and the service log; yields null.
    boost::json::value handle_exception(const boost::json::value& accesspoint_id,
                                        const std::exception_ptr& failure) const;

private:
    // The operation of a parallel delivery job, which from now on owns the host's deliveries.
    RetryOperation _parallel_delivery(const std::string& host, const ControllerDataset& dataset,
                                     std::shared_ptr<CreatedAuthpoints> created);

    EventLog _events;
    const PropertyDefinitions& _property_definitions;
    ControllerStates& _states;
    ControllerPush& _push;
    JobRunner& _jobRunner;
};

}  // namespace quarnsync
