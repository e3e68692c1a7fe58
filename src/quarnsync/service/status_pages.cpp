/*
 * Turns the figures the service gathers while running into text for monitoring tools and
 * operators. The page functions keep no state of their own: they read the status objects through
 * const references and build a complete string on each call. Times leave here in two forms, as
 * seconds since the epoch for the metrics and as UTC text or null for the JSON, both cut to whole
 * milliseconds. The memory figure is handed to metrics_page() as a plain number, so building that
 * page reads nothing from the system.
 */
#include "quarnsync/service/status_pages.hpp"

#include "quarnsync/service/metrics_text.hpp"
#include "quarnsync/service/shell.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace quarnsync {

namespace json = boost::json;

namespace {

using Clock = std::chrono::system_clock;

// Goes through whole milliseconds so that the fraction has at most three digits: 1500 ms becomes
// 1.5. The division is by a double, since an integer division would drop the fraction.
double seconds_since_epoch(Clock::time_point at) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()) /
           1000.0;
}

// "2027-01-02T07:20:48.123Z"
json::value iso_time(const std::optional<Clock::time_point>& at) {
    // A time that is not set becomes JSON null, so the key stays in the object and readers need
    // not test for its presence.
    if (!at) return nullptr;
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    // The time is split into whole seconds for the calendar fields and a remainder for the
    // fraction: 1234 ms gives second 1 and, below, the three digits 234. A remainder of 7 is
    // padded to 007, without which it would read as 700 ms.
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so the values 127 and 0 print as 2027-01.
    return json::string(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds % 1000));
}

// std::size_t and std::uint64_t can be different types of the same width on some platforms. The
// cast gives sample() the same argument type everywhere.
std::uint64_t count(std::size_t value) { return static_cast<std::uint64_t>(value); }

}  // namespace

// Writes one family after the other, each opened by family() and followed by its samples. The text
// format wants all samples of a family in one group, which is why the controllers are walked again
// for each family instead of once with all their figures. A new per-controller metric therefore
// needs its own loop. Metric and label names are what dashboards and alerts refer to, so renaming
// one breaks them without any error here.
std::string metrics_page(const ControllerStatus& controllers, const ServiceStatus& service,
                         const PipelineStatistics& pipeline, std::uint64_t resident_memory) {
    MetricsText out;
    const auto& entries = controllers.entries();

    out.family("quarnsync_controller_in_sync", "gauge",
               "Whether the controller's confirmed dataset equals the current one");
    for (const auto& [host, entry] : entries) {
        out.sample("quarnsync_controller_in_sync", {{"host", host}, {"accesspoint", entry.accesspoint}},
                   std::uint64_t{entry.in_sync() ? 1U : 0U});
    }
    out.family("quarnsync_controller_state", "gauge", "The controller's state, 1 for the one it is in");
    for (const auto& [host, entry] : entries) {
        // Each controller gets one sample per listed state. One that is retrying yields 0, 0, 0,
        // 1, 0 in this order, so a change of state shows as one series falling to 0 and another
        // rising to 1, not as a series that vanishes. A state added to the enumeration must be
        // added to this list too, or a controller in it would show only zeros.
        for (const auto state : {ControllerStatus::State::in_sync, ControllerStatus::State::pending,
                                 ControllerStatus::State::delivering, ControllerStatus::State::retrying,
                                 ControllerStatus::State::failed}) {
            out.sample("quarnsync_controller_state",
                       {{"host", host}, {"accesspoint", entry.accesspoint}, {"state", ControllerStatus::state_name(state)}},
                       std::uint64_t{entry.state == state ? 1U : 0U});
        }
    }
    out.family("quarnsync_controller_last_confirmation_timestamp_seconds", "gauge",
               "When the controller last confirmed a dataset");
    for (const auto& [host, entry] : entries) {
        // A controller that has never confirmed gets no sample. A 0 would be read as a
        // confirmation in 1970 and spoil any calculation of its age.
        if (!entry.last_confirmation) continue;
        out.sample("quarnsync_controller_last_confirmation_timestamp_seconds",
                   {{"host", host}, {"accesspoint", entry.accesspoint}}, seconds_since_epoch(*entry.last_confirmation));
    }
    out.family("quarnsync_controller_delivery_attempts", "gauge",
               "Attempts of the controller's current delivery, or of its last one");
    for (const auto& [host, entry] : entries) {
        out.sample("quarnsync_controller_delivery_attempts", {{"host", host}, {"accesspoint", entry.accesspoint}},
                   static_cast<std::uint64_t>(entry.attempts));
    }
    out.family("quarnsync_controller_consecutive_failures", "gauge",
               "Failed deliveries to the controller since its last confirmation");
    for (const auto& [host, entry] : entries) {
        out.sample("quarnsync_controller_consecutive_failures", {{"host", host}, {"accesspoint", entry.accesspoint}},
                   static_cast<std::uint64_t>(entry.consecutive_failures));
    }
    out.family("quarnsync_controller_dataset_bytes", "gauge", "Size of the dataset last sent to the controller");
    for (const auto& [host, entry] : entries) {
        out.sample("quarnsync_controller_dataset_bytes", {{"host", host}, {"accesspoint", entry.accesspoint}},
                   entry.dataset_bytes);
    }

    // These access points are reported only as totals by reason, without a host label. Both
    // samples are written even when they are 0, so the series exist before the first problem.
    out.family("quarnsync_controllers_unserved", "gauge",
               "Controller access points the last pass could not serve, by reason");
    out.sample("quarnsync_controllers_unserved", {{"reason", "invalid_host"}},
               count(controllers.unserved().invalid_host));
    out.sample("quarnsync_controllers_unserved", {{"reason", "shared_host"}},
               count(controllers.unserved().shared_host));

    const ControllerStatus::Counters& counters = controllers.counters();
    out.family("quarnsync_pipeline_passes_total", "counter", "Tables of controller datasets dispatched");
    out.sample("quarnsync_pipeline_passes_total", counters.passes);
    out.family("quarnsync_pipeline_failures_total", "counter", "Failures of fetching, preparing or assembling data");
    out.sample("quarnsync_pipeline_failures_total", service.pipeline_failures);
    // The stage times describe a single pass and are replaced rather than added up, hence a gauge,
    // unlike the per-model totals that follow.
    const PipelineStatistics::Stages& stages = pipeline.last_pass();
    out.family("quarnsync_pipeline_last_pass_seconds", "gauge", "Time the stages of the last pass took");
    out.sample("quarnsync_pipeline_last_pass_seconds", {{"stage", "fetch"}}, stages.fetch);
    out.sample("quarnsync_pipeline_last_pass_seconds", {{"stage", "preparation"}}, stages.preparation);
    out.sample("quarnsync_pipeline_last_pass_seconds", {{"stage", "assembly"}}, stages.assembly);
    out.sample("quarnsync_pipeline_last_pass_seconds", {{"stage", "change_detection"}}, stages.change_detection);
    out.family("quarnsync_model_fetches_total", "counter", "Fetches of each model");
    for (const auto& [model, figures] : pipeline.models()) {
        out.sample("quarnsync_model_fetches_total", {{"model", model}}, figures.fetches);
    }
    out.family("quarnsync_model_fetch_failures_total", "counter", "Fetches of each model that failed");
    for (const auto& [model, figures] : pipeline.models()) {
        out.sample("quarnsync_model_fetch_failures_total", {{"model", model}}, figures.failures);
    }
    // Dividing this total by the number of fetches gives the mean duration: 6 seconds over 3
    // fetches is 2 seconds each. That works only while both families carry the same model label.
    out.family("quarnsync_model_fetch_seconds_total", "counter", "Time the fetches of each model took");
    for (const auto& [model, figures] : pipeline.models()) {
        out.sample("quarnsync_model_fetch_seconds_total", {{"model", model}}, figures.seconds);
    }
    out.family("quarnsync_model_fetch_bytes_total", "counter", "Bytes of the answers to the fetches of each model");
    for (const auto& [model, figures] : pipeline.models()) {
        out.sample("quarnsync_model_fetch_bytes_total", {{"model", model}}, figures.bytes);
    }
    out.family("quarnsync_deliveries_total", "counter", "Ended deliveries by outcome");
    out.sample("quarnsync_deliveries_total", {{"outcome", "confirmed"}}, counters.confirmed);
    out.sample("quarnsync_deliveries_total", {{"outcome", "failed"}}, counters.failed);
    out.sample("quarnsync_deliveries_total", {{"outcome", "replaced"}}, counters.replaced);
    out.sample("quarnsync_deliveries_total", {{"outcome", "unconfirmed"}}, counters.unconfirmed);
    out.family("quarnsync_delivery_retries_total", "counter", "Attempts after the first of a delivery");
    out.sample("quarnsync_delivery_retries_total", counters.retries);
    out.family("quarnsync_retry_rounds_total", "counter", "Rounds that delivered a failed controller again");
    out.sample("quarnsync_retry_rounds_total", counters.retry_rounds);
    out.family("quarnsync_deliveries_in_flight", "gauge", "Controller calls under way");
    out.sample("quarnsync_deliveries_in_flight", count(controllers.in_flight()));
    out.family("quarnsync_notifications_total", "counter", "Model changes the server notified");
    out.sample("quarnsync_notifications_total", service.notifications);
    out.family("quarnsync_last_notification_timestamp_seconds", "gauge", "When the server last notified a change");
    // Before the first notification the family is announced but has no sample, for the same reason
    // as with the confirmation times.
    if (service.last_notification) {
        out.sample("quarnsync_last_notification_timestamp_seconds", seconds_since_epoch(*service.last_notification));
    }
    out.family("quarnsync_channel_registered", "gauge", "Whether the notification channel is registered");
    out.sample("quarnsync_channel_registered", std::uint64_t{service.channel_registered ? 1U : 0U});
    out.family("quarnsync_reloads_total", "counter", "Reloads asked for with SIGHUP");
    out.sample("quarnsync_reloads_total", service.reloads);
    out.family("process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds");
    out.sample("process_start_time_seconds", seconds_since_epoch(service.started));
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes");
    // A value of 0 is written like any other, so on this page it can also mean that the memory
    // could not be read.
    out.sample("process_resident_memory_bytes", resident_memory);
    return out.text();
}

// Builds the service's own part first, then one array entry per controller in the order in which
// entries() yields them. The counts come from a single summary() call, so the three belong
// together.
std::string status_page(const ControllerStatus& controllers, const ServiceStatus& service) {
    const ControllerStatus::Summary summary = controllers.summary();
    json::object own{
        {"version", service_version},
        {"state", ServiceStatus::state_name(service.state)},
        {"started", iso_time(service.started)},
        {"channel_registered", service.channel_registered},
        {"last_notification", iso_time(service.last_notification)},
        {"controllers", json::object{{"in_sync", summary.in_sync}, {"pending", summary.pending},
                                     {"failing", summary.failing}}},
        {"unserved_accesspoints", json::object{{"invalid_host", controllers.unserved().invalid_host},
                                               {"shared_host", controllers.unserved().shared_host}}},
    };
    json::array entries;
    for (const auto& [host, entry] : controllers.entries()) {
        // An empty error text is turned into null, so that no error looks the same as a time that
        // is not set. The in_sync flag comes from the entry's own in_sync(), as in the metrics,
        // and is not derived from the state name here.
        entries.push_back(json::object{
            {"host", host},
            {"accesspoint", entry.accesspoint},
            {"state", ControllerStatus::state_name(entry.state)},
            {"in_sync", entry.in_sync()},
            {"since", iso_time(entry.since)},
            {"last_error", entry.last_error.empty() ? json::value(nullptr) : json::value(entry.last_error)},
            {"last_confirmation", iso_time(entry.last_confirmation)},
            {"attempts", entry.attempts},
            {"consecutive_failures", entry.consecutive_failures},
            {"dataset_bytes", entry.dataset_bytes},
        });
    }
    // Both parts are moved into the outer object, which spares a copy of the whole controller
    // list. The closing newline keeps a terminal prompt off the last line of the output.
    return json::serialize(json::object{{"service", std::move(own)}, {"controllers", std::move(entries)}}) + "\n";
}

// Uses the same three counts that status_page() puts under the service's controllers key, so both
// agree for the same summary.
std::string status_line(const ControllerStatus::Summary& summary) {
    return fmt::format("{} in sync, {} pending, {} failing", summary.in_sync, summary.pending, summary.failing);
}

// On Linux the first two numbers in statm are the total and the resident size, both in pages. With
// 4096-byte pages, 2500 resident pages give 10240000 bytes.
std::uint64_t resident_memory_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    // A file that could not be opened fails this extraction as well, so one test covers both
    // cases.
    if (!(statm >> size >> resident)) return 0;
    // sysconf() reports failure as -1, which would turn into a huge factor once cast to unsigned.
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace quarnsync
