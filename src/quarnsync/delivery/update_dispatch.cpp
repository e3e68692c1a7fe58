#include "quarnsync/delivery/update_dispatch.hpp"

#include "jsonrpc/errors.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/answer_members.hpp"
#include "quarnsync/delivery/host_validation.hpp"
#include "quarnsync/service/failure.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/records/record_entry.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

// A member of the dataset as one object; used for the few property types only.
json::object member_object(const ControllerDataset& dataset, std::string_view name) {
    json::object records;
    for (const ControllerDataset::Entry entry : dataset.member(name)) {
        records.insert_or_assign(entry.key(), entry.to_json(records.storage()));
    }
    return records;
}

json::value accesspoint_id(RecordEntry accesspoint) {
    const json::value* id = accesspoint.field("id");
    return id != nullptr ? *id : json::value(nullptr);
}

}  // namespace

UpdateDispatch::UpdateDispatch(ManagementServer server, const PropertyDefinitions& property_definitions,
                               ControllerStates& states, ControllerPush& push, JobRunner& jobRunner)
    : _events(server),
      _property_definitions(property_definitions),
      _states(states),
      _push(push),
      _jobRunner(jobRunner) {}

void UpdateDispatch::update_controllers(const ControllerTable& controllers) {
    log::debug("update_controllers");
    if (!controllers.empty() &&
        _property_definitions.check_properties(member_object(controllers.front().dataset, "properties"))) {
        log::debug("modified properties");
        return;
    }

    std::vector<ControllerHost> hosts;
    ComparisonMemo memo;
    hosts.reserve(controllers.size());
    for (const ControllerEntry& entry : controllers) {
        const ControllerHost& host = entry.host;
        hosts.push_back(host);
        log::debug("Checking controller: '%s'", host.to_json());
        const auto accesspoints = entry.dataset.member("accesspoints");

        if (!host.is_text() || !is_valid_host(std::string_view(host.text()))) {
            const json::value shown = host.is_unconfigured() ? json::value("unconfigured") : host.to_json();
            for (const auto& accesspoint : accesspoints) {
                _events.log_event("Invalid host: $host", {{"host", shown}}, Log::Level::warning,
                                  accesspoint_id(accesspoint));
            }
            log::warning("Data error: invalid host");
            continue;
        }
        if (accesspoints.size() > 1) {
            for (const auto& accesspoint : accesspoints) {
                _events.log_event("Multiple accesspoints on the same host: $host", {{"host", host.to_json()}},
                                  Log::Level::warning, accesspoint_id(accesspoint));
            }
            log::warning("Data error: multiple accesspoints on the same host");
            continue;
        }
        if (!_states.has_changed_controller_data(host, entry.dataset, &memo)) {
            log::info("Nothing has changed");
            // The same content as of this table: the controller then holds on
            // to no earlier prepared maps, however long it stays unchanged.
            _states.renew_controller_data(host, entry.dataset);
            continue;
        }

        log::debug("Enqueuing update for: %s", host.to_json());
        // A valid host is always a text: the controller's address.
        const std::string& address = host.text();
        const json::value job_accesspoint_id = first_accesspoint_id(entry.dataset.to_json({"accesspoints"}));
        // The attempts share the memory of the authorization points they created.
        auto created = std::make_shared<CreatedAuthpoints>();
        auto delivery = _push.parallel_deliveries() > 1
                            ? _parallel_delivery(address, entry.dataset, std::move(created))
                            : RetryOperation::blocking("update_controller",
                                                       [this, address, dataset = entry.dataset, created] {
                                                           return _push.update_controller(address, dataset, *created);
                                                       });
        RetryOptions options;
        options.max_attempts = 5;
        options.should_retry_for_exception = &UpdateDispatch::should_retry_for_exception;
        options.handle_exception = [this, host, job_accesspoint_id](const std::exception_ptr& failure) {
            // The controller keeps what it confirmed last, maybe for long.
            _states.detach_controller_data(host);
            return handle_exception(job_accesspoint_id, failure);
        };
        auto handler = std::make_shared<RetryHandler>(std::move(delivery), std::move(options));
        _jobRunner.scheduleJob(address, JobRunner::Job::of(std::move(handler)));
    }

    remove_nonexistent_controller_data(hosts);
}

RetryOperation UpdateDispatch::_parallel_delivery(const std::string& host, const ControllerDataset& dataset,
                                                  std::shared_ptr<CreatedAuthpoints> created) {
    // From now on the host's deliveries belong to this job; an answer that
    // comes in for an earlier one is not written back.
    const std::uint64_t delivery = _push.take_over(host);
    return RetryOperation::asynchronous("update_controller", [this, host, dataset, created, delivery] {
        return _push.update_controller_async(host, dataset, *created, delivery);
    });
}

void UpdateDispatch::remove_nonexistent_controller_data(const std::vector<ControllerHost>& hosts) {
    std::vector<ControllerHost> gone;
    for (const auto& [host, state] : _states.entries()) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) gone.push_back(host);
    }
    for (const ControllerHost& host : gone) {
        if (!host.is_none()) {
            _jobRunner.scheduleJobCancellation(host.text());
            _push.forget(host.text());
        }
        _states.remove(host);
    }
}

bool UpdateDispatch::should_retry_for_exception(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const jsonrpc::JsonRpcError& error) {
        return !error.is_protocol_error();
    } catch (...) {
        return true;
    }
}

json::value UpdateDispatch::handle_exception(const json::value& accesspoint_id,
                                             const std::exception_ptr& failure) const {
    const std::string text = failure_message(failure);
    _events.log_event("Sync Error: $error", {{"error", text}}, Log::Level::warning, accesspoint_id);
    log::write(log::Level::WARNING, log::percent_format("Sync Error: %s", {text}), failure_trace(failure));
    return nullptr;
}

}  // namespace quarnsync
