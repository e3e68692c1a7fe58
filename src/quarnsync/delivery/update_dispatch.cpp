#include "quarnsync/delivery/host_validation.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "quarnsync/jobs/retry_handler.hpp"
#include "quarnsync/log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

json::value first_accesspoint_id(const ControllerDataset& dataset) {
    const auto accesspoints = dataset.member("accesspoints");
    if (accesspoints.empty()) return nullptr;
    const json::value* id = accesspoints.front().field("id");
    return id != nullptr ? *id : json::value(nullptr);
}

json::value accesspoint_id(RecordEntry accesspoint) {
    const json::value* id = accesspoint.field("id");
    return id != nullptr ? *id : json::value(nullptr);
}

}  // namespace

void Updater::update_controllers(const ControllerTable& controllers) {
    log::debug("update_controllers");
    if (!controllers.empty() && check_properties(member_object(controllers.front().dataset, "properties"))) {
        log::debug("modified properties");
        return;
    }

    std::vector<ControllerHost> hosts;
    ComparisonMemo memo;
    hosts.reserve(controllers.size());
    for (const ControllerEntry& entry : controllers) {
        const ControllerHost host = controller_host(entry.host);
        hosts.push_back(host);
        log::debug("Checking controller: '%s'", entry.host);
        const auto accesspoints = entry.dataset.member("accesspoints");

        if (!is_valid_host(entry.host)) {
            const bool unconfigured = entry.host.is_null() || (entry.host.is_string() && entry.host.get_string().empty());
            const json::value shown = unconfigured ? json::value("unconfigured") : entry.host;
            for (const auto& accesspoint : accesspoints) {
                _log_event("Invalid host: $host", {{"host", shown}}, Log::Level::warning,
                           accesspoint_id(accesspoint));
            }
            log::warning("Data error: invalid host");
            continue;
        }
        if (accesspoints.size() > 1) {
            for (const auto& accesspoint : accesspoints) {
                _log_event("Multiple accesspoints on the same host: $host", {{"host", entry.host}},
                           Log::Level::warning, accesspoint_id(accesspoint));
            }
            log::warning("Data error: multiple accesspoints on the same host");
            continue;
        }
        if (!has_changed_controller_data(host, entry.dataset, &memo)) {
            log::info("Nothing has changed");
            // The same content as of this table: the controller then holds on
            // to no earlier prepared maps, however long it stays unchanged.
            if (const auto confirmed = _data.find(host); confirmed != _data.end()) {
                confirmed->second.data = entry.dataset;
            }
            continue;
        }

        log::debug("Enqueuing update for: %s", entry.host);
        // A valid host is always a text.
        const std::string address(entry.host.get_string());
        const json::value job_accesspoint_id = first_accesspoint_id(entry.dataset);
        // The attempts share the memory of the authorization points they created.
        auto created = std::make_shared<CreatedAuthpoints>();
        auto delivery = _parallel_deliveries > 1
                            ? _parallel_delivery(address, entry.dataset, std::move(created))
                            : RetryOperation::blocking("update_controller",
                                                       [this, address, dataset = entry.dataset, created] {
                                                           return update_controller(address, dataset, *created);
                                                       });
        RetryOptions options;
        options.max_attempts = 5;
        options.should_retry_for_exception = &Updater::should_retry_for_exception;
        options.handle_exception = [this, address, job_accesspoint_id](const std::exception_ptr& failure) {
            // The controller keeps what it confirmed last, maybe for long.
            detach_controller_data(address);
            return handle_exception(job_accesspoint_id, failure);
        };
        auto handler = std::make_shared<RetryHandler>(std::move(delivery), std::move(options));
        _jobRunner.scheduleJob(address, JobRunner::Job::of(std::move(handler)));
    }

    remove_nonexistent_controller_data(hosts);
}

RetryOperation Updater::_parallel_delivery(const std::string& host, const ControllerDataset& dataset,
                                          std::shared_ptr<CreatedAuthpoints> created) {
    // From now on the host's deliveries belong to this job; an answer that
    // comes in for an earlier one is not written back.
    const std::uint64_t delivery = _next_delivery++;
    _current_delivery[host] = delivery;
    return RetryOperation::asynchronous("update_controller", [this, host, dataset, created, delivery] {
        return update_controller_async(host, dataset, *created, delivery);
    });
}

void Updater::remove_nonexistent_controller_data(const std::vector<ControllerHost>& hosts) {
    for (auto entry = _data.begin(); entry != _data.end();) {
        if (std::find(hosts.begin(), hosts.end(), entry->first) != hosts.end()) {
            ++entry;
            continue;
        }
        if (entry->first) {
            _jobRunner.scheduleJobCancellation(*entry->first);
            _current_delivery.erase(*entry->first);
        }
        entry = _data.erase(entry);
    }
}

}  // namespace quarnsync
