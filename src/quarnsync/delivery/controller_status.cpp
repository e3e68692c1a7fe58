#include "quarnsync/delivery/controller_status.hpp"

#include "quarnsync/jobs/task.hpp"
#include "quarnsync/service/failure.hpp"
#include "support/control_characters.hpp"

#include <utility>

namespace quarnsync {

std::string_view ControllerStatus::state_name(State state) {
    switch (state) {
    case State::pending: return "pending";
    case State::delivering: return "delivering";
    case State::retrying: return "retrying";
    case State::failed: return "failed";
    case State::in_sync: return "in_sync";
    }
    return "pending";
}

ControllerStatus::ControllerStatus(std::function<Clock::time_point()> now) : _now(std::move(now)) {}

void ControllerStatus::pass_completed() { ++_counters.passes; }

void ControllerStatus::unchanged(const std::string& host, std::string accesspoint) {
    auto [at, added] = _entries.try_emplace(host);
    Entry& entry = at->second;
    if (added) entry.since = _now();
    entry.accesspoint = std::move(accesspoint);
    entry.current_job = 0;
    // A delivery of an older dataset may still run; it goes on as before.
    if (!entry.delivery_active) _set_state(entry, State::in_sync);
    _changed();
}

std::uint64_t ControllerStatus::delivery_scheduled(const std::string& host, std::string accesspoint) {
    auto [at, added] = _entries.try_emplace(host);
    Entry& entry = at->second;
    if (added) entry.since = _now();
    entry.accesspoint = std::move(accesspoint);
    if (entry.delivery_active) ++_counters.replaced;
    entry.latest_job = entry.current_job = ++_next_job;
    entry.delivery_active = true;
    entry.attempts = 0;
    _set_state(entry, State::pending);
    _changed();
    return entry.latest_job;
}

void ControllerStatus::forget(const std::string& host) {
    if (_entries.erase(host) != 0) _changed();
}

ControllerStatus::Entry* ControllerStatus::_latest(const std::string& host, std::uint64_t job) {
    const auto at = _entries.find(host);
    if (at == _entries.end() || at->second.latest_job != job) return nullptr;
    return &at->second;
}

void ControllerStatus::attempt_started(const std::string& host, std::uint64_t job) {
    Entry* entry = _latest(host, job);
    if (entry == nullptr) return;
    if (++entry->attempts > 1) ++_counters.retries;
    entry->delivery_active = true;
    entry->confirmed_in_attempt = false;
    _set_state(*entry, State::delivering);
    _changed();
}

void ControllerStatus::attempt_ended(const std::string& host, std::uint64_t job) {
    Entry* entry = _latest(host, job);
    if (entry == nullptr || !entry->delivery_active) return;
    entry->delivery_active = false;
    if (entry->confirmed_in_attempt) {
        ++_counters.confirmed;
        _set_state(*entry, entry->in_sync() ? State::in_sync : State::pending);
    } else {
        // The controller answered without taking the dataset: the next pass
        // sends it again.
        ++_counters.unconfirmed;
        _set_state(*entry, State::pending);
    }
    _changed();
}

void ControllerStatus::attempt_failed(const std::string& host, std::uint64_t job, const std::exception_ptr& failure) {
    if (is_cancellation_failure(failure)) return;
    Entry* entry = _latest(host, job);
    if (entry == nullptr) return;
    entry->last_error = support::escape_control_characters(failure_message(failure));
    _set_state(*entry, State::retrying);
    _changed();
}

void ControllerStatus::delivery_failed(const std::string& host, std::uint64_t job,
                                       const std::exception_ptr& failure) {
    Entry* entry = _latest(host, job);
    if (entry == nullptr) return;
    entry->last_error = support::escape_control_characters(failure_message(failure));
    entry->delivery_active = false;
    ++entry->consecutive_failures;
    ++_counters.failed;
    _set_state(*entry, State::failed);
    _changed();
}

void ControllerStatus::confirmed(const std::string& host) {
    const auto at = _entries.find(host);
    if (at == _entries.end()) return;
    Entry& entry = at->second;
    entry.last_confirmation = _now();
    entry.consecutive_failures = 0;
    entry.confirmed_in_attempt = true;
    if (entry.current_job == entry.latest_job) {
        entry.current_job = 0;
    } else if (entry.current_job == 0) {
        // An older dataset was confirmed after the current one: the
        // controller is behind again until the next pass sends it.
        entry.current_job = ++_next_job;
    }
    _set_state(entry, entry.in_sync() ? State::in_sync : State::pending);
    _changed();
}

void ControllerStatus::dataset_sent(const std::string& host, std::uint64_t bytes) {
    const auto at = _entries.find(host);
    if (at != _entries.end()) at->second.dataset_bytes = bytes;
}

std::uint64_t ControllerStatus::retry_round_scheduled(const std::string& host) {
    Entry& entry = _entries[host];
    entry.latest_job = entry.current_job = ++_next_job;
    entry.delivery_active = false;
    return entry.latest_job;
}

void ControllerStatus::retry_round_started(const std::string& host, std::uint64_t job) {
    Entry* entry = _latest(host, job);
    if (entry == nullptr) return;
    ++_counters.retry_rounds;
    entry->attempts = 0;
    entry->delivery_active = true;
    _set_state(*entry, State::pending);
    _changed();
}

const ControllerStatus::Entry* ControllerStatus::find(const std::string& host) const {
    const auto at = _entries.find(host);
    return at == _entries.end() ? nullptr : &at->second;
}

ControllerStatus::Summary ControllerStatus::summary() const {
    Summary summary;
    for (const auto& [host, entry] : _entries) {
        switch (entry.state) {
        case State::in_sync: ++summary.in_sync; break;
        case State::failed: ++summary.failing; break;
        default: ++summary.pending; break;
        }
    }
    return summary;
}

std::size_t ControllerStatus::in_flight() const {
    std::size_t count = 0;
    for (const auto& [host, entry] : _entries) {
        if (entry.state == State::delivering) ++count;
    }
    return count;
}

void ControllerStatus::_set_state(Entry& entry, State state) {
    if (entry.state == state) return;
    entry.state = state;
    entry.since = _now();
}

void ControllerStatus::_changed() {
    if (_on_change) _on_change();
}

}  // namespace quarnsync
