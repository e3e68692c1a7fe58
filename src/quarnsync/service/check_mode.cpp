/*
 * Makes one pass over the server's data and reports what each controller would receive and what
 * would stop it; no delivery is started here. run_check settles address, log level and password,
 * then borrows the RPC wrapper of a synchronizer for the version check and the controllers stream.
 * assemble_once drives the event loop by hand until that stream gives a table or fails. Each table
 * entry becomes a ControllerCheck, and write_summary prints them in table order. The exit value is
 * 0 only when no entry has a problem; an exception inside run_check's try block is logged, printed
 * and turned into 1.
 */
#include "quarnsync/service/check_mode.hpp"

#include "jsonrpc/client_base.hpp"
#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/delivery/answer_members.hpp"
#include "quarnsync/delivery/controller_password.hpp"
#include "quarnsync/delivery/host_validation.hpp"
#include "quarnsync/delivery/property_definitions.hpp"
#include "quarnsync/delivery/server_system_info.hpp"
#include "quarnsync/pipeline/controllers_stream.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/server/management_server.hpp"
#include "quarnsync/service/failure.hpp"
#include "quarnsync/service/journal.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/service/settings.hpp"
#include "quarnsync/service/shell.hpp"
#include "quarnsync/synchronizer.hpp"
#include "rx/scheduler.hpp"
#include "rx/subject.hpp"
#include "support/control_characters.hpp"
#include "vantic/rpc.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnsync {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The service's error line; the trace follows at DEBUG only.
void log_failure(const std::exception_ptr& failure) {
    // Tested first so that neither the message nor the trace is built when errors are not logged.
    if (!log::enabled(log::Level::ERROR)) return;
    const std::string line =
        log::percent_format("Error: %s (Version: %s)", {failure_message(failure), service_version});
    log::write(log::Level::ERROR, line, log::level() == log::Level::DEBUG ? failure_trace(failure) : std::string());
}

// A member of the dataset as one object.
json::object member_object(const ControllerDataset& dataset, std::string_view name) {
    json::object records;
    for (const ControllerDataset::Entry entry : dataset.member(name)) {
        // Building the value in the object's own storage lets it be moved in instead of copied
        // between memory resources. A key that occurs twice keeps its last value.
        records.insert_or_assign(entry.key(), entry.to_json(records.storage()));
    }
    return records;
}

// One controller of the summary: what it would receive and what keeps it
// from receiving it.
struct ControllerCheck {
    std::string host;
    std::vector<std::string> accesspoints;
    // Length of the dataset's JSON text, not its size in memory.
    std::size_t dataset_bytes = 0;
    std::size_t users = 0, rights = 0, codes = 0, media = 0;
    // Empty means the controller passes; run_check derives its exit value from this alone.
    std::vector<std::string> problems;
};

// The host checks of a dispatch pass and the password choice of a delivery,
// each problem in the text of the event the service would write.
ControllerCheck check_controller(const ControllerEntry& entry, const DeploymentSettings& deployment) {
    // Descriptions, size and counts are filled in before the first check can return, so a
    // controller with a bad host still gets its full lines in the summary. Each check ends the
    // function or is the last one, so an entry carries at most one problem.
    ControllerCheck check;
    check.host = entry.host.is_unconfigured() ? "(unconfigured)" : log::str(entry.host.to_json());
    // Read as a delivery reads it: numbers as a parsed answer has them.
    json::object controller = entry.dataset.to_json({"accesspoints", "properties", "accesspointproperties"});
    // Must come before accesspoint_description and controller_password, which both read this
    // object.
    for (json::key_value_pair& member : controller) to_parsed_numbers(member.value());
    const auto accesspoints = entry.dataset.member("accesspoints");
    for (const auto& accesspoint : accesspoints) {
        // An access point without an id is described with a JSON null, as the pointer may not be
        // dereferenced then.
        const json::value* id = accesspoint.field("id");
        check.accesspoints.push_back(accesspoint_description(controller, id != nullptr ? *id : json::value()));
    }
    std::string text;
    entry.dataset.append_json(text);
    check.dataset_bytes = text.size();
    check.users = entry.dataset.member("users").size();
    check.rights = entry.dataset.member("rights").size();
    check.codes = entry.dataset.member("codes").size();
    check.media = entry.dataset.member("media").size();

    // The order matters: is_text() short-circuits, so text() is not called on a host that holds
    // something else.
    if (!entry.host.is_text() || !is_valid_host(std::string_view(entry.host.text()))) {
        const std::string shown = entry.host.is_unconfigured() ? "unconfigured" : log::str(entry.host.to_json());
        check.problems.push_back("Invalid host: " + shown);
        return check;
    }
    // Returns before the password choice, which is given only the first access point's id. An
    // entry with no access point goes on to that choice.
    if (accesspoints.size() > 1) {
        check.problems.push_back("Multiple accesspoints on the same host: " + log::str(entry.host.to_json()));
        return check;
    }
    try {
        // The chosen password is dropped; all that counts is whether the choice throws, and the
        // exception's text becomes the problem.
        controller_password(entry.host.text(), controller, first_accesspoint_id(controller),
                            deployment.default_controller_password);
    } catch (const std::exception& failure) {
        check.problems.emplace_back(failure.what());
    }
    return check;
}

void write_summary(std::ostream& out, const std::string& server, const ServerSystemInfo& systeminfo,
                   const std::vector<ControllerCheck>& checks, const std::vector<std::string>& missing_properties) {
    const auto line = [&out](const std::string& text) {
        // Labels and hosts come from the server: none of them can start a line of its own.
        out << support::escape_control_characters(text) << '\n';
    };
    const json::value* version = systeminfo.fields().if_contains("softwareVersion");
    line("Server " + server + ": software " + (version != nullptr ? log::str(*version) : std::string("unknown")) +
         ", " + std::to_string(checks.size()) + (checks.size() == 1 ? " controller" : " controllers"));
    // Sums problems, not controllers: with two entries, one of them having an invalid host, the
    // last line reads "1 problem found".
    std::size_t problems = 0;
    for (const ControllerCheck& check : checks) {
        line("controller " + check.host);
        for (const std::string& accesspoint : check.accesspoints) line("  access point " + accesspoint);
        line("  dataset " + std::to_string(check.dataset_bytes) + " bytes: " + std::to_string(check.users) +
             " users, " + std::to_string(check.rights) + " rights, " + std::to_string(check.codes) + " codes, " +
             std::to_string(check.media) + " media");
        for (const std::string& problem : check.problems) line("  problem: " + problem);
        problems += check.problems.size();
    }
    // Only a note: it does not add to `problems`, so missing definitions alone still end in "no
    // problems found" and exit value 0.
    if (!missing_properties.empty()) {
        std::string paths;
        for (const std::string& path : missing_properties) paths += (paths.empty() ? "" : ", ") + path;
        line("note: the server lacks the property definitions " + paths +
             "; the service creates them when it starts");
    }
    if (problems == 0) {
        line("no problems found");
    } else {
        line(std::to_string(problems) + (problems == 1 ? " problem found" : " problems found"));
    }
    out.flush();
}

// The first table of the controllers stream: every model fetched once,
// prepared and assembled as the service does at its start.
ControllerTablePtr assemble_once(asio::io_context& loop, vantic::RpcWrapper rpc) {
    const auto scheduler = std::make_shared<rx::LoopScheduler>(loop);
    // No notification ever arrives: the stream gives its first table only.
    rx::Subject<std::string> changes;
    ControllerTablePtr table;
    std::exception_ptr failure;
    rx::Subscription subscription = create_controllers_stream(changes.observable(), rpc)
                                        .subscribe([&table](const ControllerTablePtr& first) {
                                            // Later tables are ignored, so the result stays the
                                            // first one even if a single handler emits more.
                                            if (!table) table = first;
                                        },
                                                   [&failure](std::exception_ptr error) { failure = error; },
                                                   scheduler);
    // Handlers run one at a time so that pumping stops right after the one that brought a table or
    // an error; run() would go on for as long as the loop had work.
    while (!table && !failure) {
        // Zero means the loop is stopped or out of work, so nothing more can arrive and waiting on
        // would spin forever.
        if (loop.run_one() == 0) break;
    }
    // Ends the subscription before the function is left below, since its callbacks hold references
    // to the locals `table` and `failure`.
    subscription.dispose();
    // A failure wins even when a table has arrived as well.
    if (failure) std::rethrow_exception(failure);
    if (!table) throw std::runtime_error("the controllers stream ended without a table");
    return table;
}

}  // namespace

int run_check(const CommandLineSettings& settings, std::ostream& out) {
    // Stands outside the try block: an exception from here reaches the caller instead of becoming
    // a "check failed" line.
    const std::string server_address = apply_host_rule(settings.host);
    log::set_priority_prefixes(standard_error_is_journal());
    // INFO holds just for the version line, which is thus logged even when the configured level is
    // stricter; that level applies from the next set_level on.
    log::set_level(log::Level::INFO);
    log::info("Quarn Sync Extension %s", service_version);
    log::set_level(settings.log_level);
    log::debug("Server address: %s", jsonrpc::redact_url(server_address));

    try {
        const DeploymentSettings deployment = read_deployment_settings();
        check_deployment_settings(deployment);
        const ResolvedPassword password = resolve_password(settings.password, deployment);
        // Logs where the password came from, not the password itself.
        log::debug("Server password from %s", password.source);

        // Declared before the synchronizer, which works on its executor, so that it is destroyed
        // after it. The hint 1 fits the single thread that runs the loop.
        asio::io_context loop(1);
        // The extension only lends its server calls: its notification session never runs.
        Quarn1Synchronizer extension(loop.get_executor(), server_address, settings.name.value_or(""),
                                     std::string(service_version), std::nullopt,
                                     jsonrpc::Auth{settings.user, password.password});
        const vantic::RpcWrapper rpc = extension.get_rpc();

        ServerSystemInfo systeminfo{ManagementServer(rpc)};
        // Comes before the models are fetched: if it throws, no table is assembled.
        systeminfo.check_version_without_event();
        const ControllerTablePtr table = assemble_once(loop, rpc);

        std::vector<ControllerCheck> checks;
        checks.reserve(table->size());
        for (const ControllerEntry& entry : *table) checks.push_back(check_controller(entry, deployment));
        // The definitions are looked up in the first entry's dataset only; an empty table has no
        // front() and so reports none missing.
        const std::vector<std::string> missing =
            table->empty() ? std::vector<std::string>()
                           : PropertyDefinitions::missing_properties(member_object(table->front().dataset, "properties"));
        write_summary(out, jsonrpc::redact_url(server_address), systeminfo, checks, missing);
        for (const ControllerCheck& check : checks) {
            if (!check.problems.empty()) return 1;
        }
        return 0;
    } catch (...) {
        log_failure(std::current_exception());
        // Written besides the log entry, so the output tells of the failure whatever the log
        // level; escaping keeps the message on one line.
        out << "check failed: " << support::escape_control_characters(failure_message(std::current_exception()))
            << std::endl;
        return 1;
    }
}

}  // namespace quarnsync
