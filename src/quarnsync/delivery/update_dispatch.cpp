#include "quarnsync/delivery/update_dispatch.hpp"

#include "jsonrpc/errors.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/answer_members.hpp"
#include "quarnsync/delivery/host_validation.hpp"
#include "quarnsync/delivery/id_text.hpp"
#include "quarnsync/delivery/retry_round.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/service/failure.hpp"
#include "quarnsync/service/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

// A member of the dataset as one object; used for the few property types only.
json::object member_object(const ControllerDataset& dataset, std::string_view name) {
    json::object records;
    for (const ControllerDataset::Entry entry : dataset.member(name)) {
        // Each value is built with the object's own storage, so it can be moved in without a deep
        // copy.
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
                               ControllerStates& states, ControllerPush& push, JobRunner& jobRunner,
                               ControllerStatus& status, std::optional<std::chrono::seconds> retry_failed)
    : _events(server),
      _property_definitions(property_definitions),
      _states(states),
      _push(push),
      _jobRunner(jobRunner),
      _status(status),
      _retry_failed(retry_failed) {}

void UpdateDispatch::update_controllers(const ControllerTable& controllers) {
    log::debug("update_controllers");
    _status.pass_completed();
    if (!controllers.empty() &&
        _property_definitions.check_properties(member_object(controllers.front().dataset, "properties"))) {
        log::debug("modified properties");
        return;
    }

    std::vector<ControllerHost> hosts;
    ControllerStatus::Unserved unserved;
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
            unserved.invalid_host += accesspoints.size();
            continue;
        }
        if (accesspoints.size() > 1) {
            for (const auto& accesspoint : accesspoints) {
                _events.log_event("Multiple accesspoints on the same host: $host", {{"host", host.to_json()}},
                                  Log::Level::warning, accesspoint_id(accesspoint));
            }
            log::warning("Data error: multiple accesspoints on the same host");
            unserved.shared_host += accesspoints.size();
            continue;
        }
        // A valid host is always a text: the controller's address.
        const std::string& address = host.text();
        const json::value job_accesspoint_id = first_accesspoint_id(entry.dataset.to_json({"accesspoints"}));
        if (!_states.has_changed_controller_data(host, entry.dataset, &memo)) {
            log::info("Nothing has changed");
            // The same content as of this table: the controller then holds on
            // to no earlier prepared maps, however long it stays unchanged.
            _states.renew_controller_data(host, entry.dataset);
            _behind.erase(address);
            _status.unchanged(address, id_text(job_accesspoint_id));
            continue;
        }

        log::debug("Enqueuing update for: %s", host.to_json());
        _behind.insert_or_assign(address, Behind{entry.dataset, job_accesspoint_id});
        _schedule_delivery(address, entry.dataset, job_accesspoint_id);
    }
    _status.unserved(unserved);

    remove_nonexistent_controller_data(hosts);
}

void UpdateDispatch::_schedule_delivery(const std::string& host, const ControllerDataset& dataset,
                                        const json::value& accesspoint_id) {
    const std::uint64_t job = _status.delivery_scheduled(host, id_text(accesspoint_id));
    _jobRunner.scheduleJob(host, JobRunner::Job::of(_delivery_handler(host, dataset, accesspoint_id, job)));
}

std::shared_ptr<RetryHandler> UpdateDispatch::_delivery_handler(const std::string& host,
                                                                const ControllerDataset& dataset,
                                                                const json::value& accesspoint_id,
                                                                std::uint64_t job) {
    // The attempts share the memory of the authorization points they created.
    auto created = std::make_shared<CreatedAuthpoints>();
    auto delivery = _push.parallel_deliveries() > 1
                        ? _parallel_delivery(host, dataset, std::move(created), job)
                        : RetryOperation::blocking("update_controller", [this, host, dataset, created, job] {
                              _status.attempt_started(host, job);
                              try {
                                  json::value answer = _push.update_controller(host, dataset, *created);
                                  _status.attempt_ended(host, job);
                                  return answer;
                              } catch (...) {
                                  _status.attempt_failed(host, job, std::current_exception());
                                  throw;
                              }
                          });
    RetryOptions options;
    options.max_attempts = 5;
    options.should_retry_for_exception = &UpdateDispatch::should_retry_for_exception;
    options.handle_exception = [this, host, accesspoint_id, job](const std::exception_ptr& failure) {
        // The controller keeps what it confirmed last, maybe for long.
        _states.detach_controller_data(host);
        _status.delivery_failed(host, job, failure);
        json::value reported = handle_exception(accesspoint_id, failure);
        _schedule_retry_round(host, job);
        return reported;
    };
    return std::make_shared<RetryHandler>(std::move(delivery), std::move(options));
}

void UpdateDispatch::_schedule_retry_round(const std::string& host, std::uint64_t job) {
    if (!_retry_failed || _jobRunner.closed()) return;
    const ControllerStatus::Entry* status = _status.find(host);
    const auto behind = _behind.find(host);
    // Only the latest delivery of the current dataset is tried again.
    if (status == nullptr || status->latest_job != job || status->in_sync() || behind == _behind.end()) return;
    const std::chrono::seconds wait = retry_round_wait(*_retry_failed, status->consecutive_failures);
    const int failures = status->consecutive_failures;
    const std::uint64_t round = _status.retry_round_scheduled(host);
    auto start = [this, host, round, wait, failures]() -> std::shared_ptr<RetryHandler> {
        // The host left the site while the round waited.
        const auto still = _behind.find(host);
        if (still == _behind.end()) return nullptr;
        log::warning("Retrying the failed delivery to %s (%s failed in a row, waited %s s)", host, failures,
                     static_cast<long long>(wait.count()));
        _status.retry_round_started(host, round);
        return _delivery_handler(host, still->second.dataset, still->second.accesspoint_id, round);
    };
    _jobRunner.scheduleJob(host, JobRunner::Job::of(std::make_shared<RetryRound>(wait, std::move(start))));
}

void UpdateDispatch::redeliver_behind() {
    std::vector<std::pair<std::string, Behind>> due;
    for (const auto& [host, current] : _behind) {
        const ControllerStatus::Entry* status = _status.find(host);
        if (status == nullptr || status->in_sync() || status->state == ControllerStatus::State::delivering) continue;
        due.emplace_back(host, current);
    }
    for (const auto& [host, current] : due) _schedule_delivery(host, current.dataset, current.accesspoint_id);
}

boost::asio::awaitable<json::value> UpdateDispatch::_observed_attempt(std::string host, ControllerDataset dataset,
                                                                      std::shared_ptr<CreatedAuthpoints> created,
                                                                      std::uint64_t delivery, std::uint64_t job) {
    _status.attempt_started(host, job);
    std::exception_ptr failure;
    json::value answer;
    try {
        answer = co_await _push.update_controller_async(host, dataset, *created, delivery);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _status.attempt_failed(host, job, failure);
        std::rethrow_exception(failure);
    }
    _status.attempt_ended(host, job);
    co_return answer;
}

RetryOperation UpdateDispatch::_parallel_delivery(const std::string& host, const ControllerDataset& dataset,
                                                  std::shared_ptr<CreatedAuthpoints> created, std::uint64_t job) {
    // From now on the host's deliveries belong to this job; an answer that
    // comes in for an earlier one is not written back.
    const std::uint64_t delivery = _push.take_over(host);
    return RetryOperation::asynchronous("update_controller", [this, host, dataset, created, delivery, job] {
        return _observed_attempt(host, dataset, created, delivery, job);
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
    // Hosts that never got as far as an entry of the state table go from
    // what operators see all the same.
    std::unordered_set<std::string_view> present;
    for (const ControllerHost& host : hosts) {
        if (host.is_text()) present.insert(host.text());
    }
    std::vector<std::string> unseen;
    for (const auto& [host, status] : _status.entries()) {
        if (!present.contains(host)) unseen.push_back(host);
    }
    for (const std::string& host : unseen) {
        _status.forget(host);
        _behind.erase(host);
    }
}

// A protocol error ends the attempts, as repeating the same call would meet it again; other
// JSON-RPC errors and every other exception are retried. Rethrowing is the way to learn the type
// behind an exception_ptr.
bool UpdateDispatch::should_retry_for_exception(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const jsonrpc::JsonRpcError& error) {
        return !error.is_protocol_error();
    } catch (...) {
        return true;
    }
}

// Reports the failure twice: as an event on the access point, with the message only, and in the
// local log together with the trace. The null it returns stands as the result in place of a
// delivery's answer.
json::value UpdateDispatch::handle_exception(const json::value& accesspoint_id,
                                             const std::exception_ptr& failure) const {
    const std::string text = failure_message(failure);
    _events.log_event("Sync Error: $error", {{"error", text}}, Log::Level::warning, accesspoint_id);
    log::write(log::Level::WARNING, log::percent_format("Sync Error: %s", {text}), failure_trace(failure));
    return nullptr;
}

}  // namespace quarnsync
