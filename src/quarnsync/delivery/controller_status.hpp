#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarnsync {

// Where a controller stands, as operators see it. Derived from what the
// dispatch decides (changed or not) and what the delivery jobs report; never
// from a comparison of datasets of its own. Lives on the event-loop thread.
class ControllerStatus {
public:
    using Clock = std::chrono::system_clock;

    enum class State { pending, delivering, retrying, failed, in_sync };
    static std::string_view state_name(State state);

    struct Entry {
        std::string accesspoint;  // the id of the controller's access point, as text
        State state = State::pending;
        Clock::time_point since;
        // The text of the failure last seen, control characters escaped.
        std::string last_error;
        std::optional<Clock::time_point> last_confirmation;
        // Attempts of the current delivery, or of the last one once it ended.
        int attempts = 0;
        // Deliveries that ended in failure since the last confirmation.
        int consecutive_failures = 0;
        // The size of the sync parameters last sent.
        std::uint64_t dataset_bytes = 0;

        // The job whose delivery is the latest for the host.
        std::uint64_t latest_job = 0;
        // The job whose dataset is the current one; 0 once the controller has
        // confirmed the current dataset.
        std::uint64_t current_job = 0;
        // A delivery runs or waits between attempts (not a retry round waiting).
        bool delivery_active = false;
        bool confirmed_in_attempt = false;

        bool in_sync() const { return current_job == 0; }
    };

    struct Counters {
        std::uint64_t passes = 0;
        std::uint64_t confirmed = 0;
        std::uint64_t failed = 0;
        std::uint64_t replaced = 0;
        // Deliveries the controller answered without taking the dataset.
        std::uint64_t unconfirmed = 0;
        std::uint64_t retries = 0;
        std::uint64_t retry_rounds = 0;
    };

    // How many controllers are in sync, on their way (pending, delivering,
    // retrying) and failed.
    struct Summary {
        std::size_t in_sync = 0;
        std::size_t pending = 0;
        std::size_t failing = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    explicit ControllerStatus(std::function<Clock::time_point()> now = &Clock::now);
    ControllerStatus(const ControllerStatus&) = delete;
    ControllerStatus& operator=(const ControllerStatus&) = delete;

    // Called after every change of a state.
    void on_change(std::function<void()> handler) { _on_change = std::move(handler); }

    // Controller access points the last pass could not serve: without a
    // valid host, or sharing their host with another access point.
    struct Unserved {
        std::size_t invalid_host = 0;
        std::size_t shared_host = 0;
        friend bool operator==(const Unserved&, const Unserved&) = default;
    };

    // What a dispatch pass decides.
    void pass_completed();
    void unserved(Unserved accesspoints) { _unserved = accesspoints; }
    // The host's dataset equals the one its controller confirmed.
    void unchanged(const std::string& host, std::string accesspoint);
    // A delivery job starts for the host's current dataset; yields its number.
    std::uint64_t delivery_scheduled(const std::string& host, std::string accesspoint);
    void forget(const std::string& host);

    // What a delivery job reports, under the number it was given. Reports of a
    // job that is no longer the host's latest are ignored.
    void attempt_started(const std::string& host, std::uint64_t job);
    // The attempt returned; without a confirmation during it the delivery
    // ended unconfirmed.
    void attempt_ended(const std::string& host, std::uint64_t job);
    // A cancellation is no failure and is not reported.
    void attempt_failed(const std::string& host, std::uint64_t job, const std::exception_ptr& failure);
    void delivery_failed(const std::string& host, std::uint64_t job, const std::exception_ptr& failure);
    // The controller took the dataset of the host's latest delivery.
    void confirmed(const std::string& host);
    void dataset_sent(const std::string& host, std::uint64_t bytes);

    // A retry round waits for the host's current dataset; yields its number.
    std::uint64_t retry_round_scheduled(const std::string& host);
    // The round's delivery begins: its attempts count from 1 again.
    void retry_round_started(const std::string& host, std::uint64_t job);

    const Entry* find(const std::string& host) const;
    const std::map<std::string, Entry>& entries() const { return _entries; }
    const Counters& counters() const { return _counters; }
    const Unserved& unserved() const { return _unserved; }
    Summary summary() const;
    // Controllers with an attempt running now.
    std::size_t in_flight() const;

private:
    Entry* _latest(const std::string& host, std::uint64_t job);
    void _set_state(Entry& entry, State state);
    void _changed();

    std::function<Clock::time_point()> _now;
    std::function<void()> _on_change;
    std::map<std::string, Entry> _entries;
    Counters _counters;
    Unserved _unserved;
    std::uint64_t _next_job = 0;
};

}  // namespace quarnsync
