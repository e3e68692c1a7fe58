#include "quarnsync/service/shell.hpp"

#include "jsonrpc/client_base.hpp"
#include "quarnsync/service/check_mode.hpp"
#include "quarnsync/service/command_line.hpp"
#include "quarnsync/delivery/updater.hpp"
#include "quarnsync/service/failure.hpp"
#include "quarnsync/service/free_memory.hpp"
#include "quarnsync/jobs/task.hpp"
#include "quarnsync/service/journal.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/service/password_prompt.hpp"
#include "quarnsync/pipeline/controllers_stream.hpp"
#include "quarnsync/pipeline/event_stream.hpp"
#include "quarnsync/pipeline/pipeline_statistics.hpp"
#include "quarnsync/service/service_manager.hpp"
#include "quarnsync/service/settings.hpp"
#include "quarnsync/service/metrics_text.hpp"
#include "quarnsync/service/service_status.hpp"
#include "quarnsync/service/status_line.hpp"
#include "quarnsync/service/status_pages.hpp"
#include "quarnsync/service/status_server.hpp"
#include "quarnsync/synchronizer.hpp"
#include "rx/scheduler.hpp"
#include "rx/subject.hpp"
#include "support/control_characters.hpp"
#include "support/descriptor_limit.hpp"
#include "support/interrupts.hpp"
#include "support/stop_request.hpp"
#include "vantic/rpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace asio = boost::asio;

namespace quarnsync {

namespace {

// The error line of every failure end path; the trace follows at DEBUG only.
void log_failure(const std::exception_ptr& failure) {
    if (!log::enabled(log::Level::ERROR)) return;
    const std::string line =
        log::percent_format("Error: %s (Version: %s)", {failure_message(failure), service_version});
    const bool with_trace = log::level() == log::Level::DEBUG;
    log::write(log::Level::ERROR, line, with_trace ? failure_trace(failure) : std::string());
}

// A coroutine running on the loop, with the means to cancel it and to learn
// how it ended.
struct LoopTask {
    asio::cancellation_signal cancel;
    bool cancel_requested = false;
    bool done = false;
    std::exception_ptr failure;

    void request_cancel() {
        if (done) return;
        cancel_requested = true;
        cancel.emit(asio::cancellation_type::terminal);
    }

    // A failure that is only the answer to our own cancellation is none.
    bool failed() const { return failure && !(cancel_requested && is_cancellation_failure(failure)); }
};

class Service {
public:
    explicit Service(CommandLineSettings settings) : _settings(std::move(settings)) {}

    // Start-up steps 2 to 17 and the shutdown; returns the exit status.
    int run();

private:
    enum class EndPath { notifications_ended, failure, interrupted };

    // Start-up steps, in order.
    void apply_host_rule_step();
    void set_up_log();
    void create_loop();
    void create_scheduler();
    void create_change_subject();
    void start_pipeline_errors();
    void check_deployment();
    void apply_user_password();
    void create_extension();
    void start_notification_task();
    void take_server_rpc();
    void create_updater();
    void start_status_reporting();
    void check_server_version();
    void build_event_stream();
    void build_controllers_stream();
    void subscribe_updater();
    EndPath run_until_notifications_end();

    // Shutdown steps, in order.
    void shutdown();
    void stop_updater();
    void cancel_remaining_tasks();
    void close_loop();
    void log_pipeline_errors();

    // Failure handler of the controllers stream.
    void on_pipeline_error(std::exception_ptr failure);

    void listen_for_interrupts();
    void listen_for_reloads();
    void await_reload();
    void reload();
    std::shared_ptr<LoopTask> spawn(asio::awaitable<void> body);
    void run_loop_until(const std::function<bool()>& done);
    void run_to_completion(asio::awaitable<void> body);

    CommandLineSettings _settings;
    DeploymentSettings _deployment;
    ServiceManager _service_manager;
    std::string _server_address;
    std::string _password;

    // Declared before everything that owns I/O objects of the loop, so that
    // those go first when the service object ends without a shutdown.
    std::unique_ptr<asio::io_context> _loop;
    std::unique_ptr<asio::signal_set> _interrupts;
    bool _interrupted = false;
    std::vector<std::shared_ptr<LoopTask>> _tasks;
    std::shared_ptr<LoopTask> _notification_task;
    std::vector<std::exception_ptr> _pipeline_errors;
    rx::SchedulerPtr _scheduler;
    std::optional<rx::Subject<std::string>> _changes;
    std::optional<rx::Observable<std::string>> _events;
    std::optional<rx::Observable<ControllerTablePtr>> _controllers;
    std::vector<rx::Subscription> _subscriptions;
    std::unique_ptr<Quarn1Synchronizer> _extension;
    std::optional<vantic::RpcWrapper> _rpc;
    std::unique_ptr<Updater> _updater;
    bool _shutdown_failed = false;

    // What the operators see, and the reloads they ask for.
    ServiceStatus _service_status;
    std::unique_ptr<asio::signal_set> _reload_signals;
    // Names pushed here reach the model streams without the idle time.
    std::optional<rx::Subject<std::string>> _reloads;
    std::unique_ptr<StatusLine> _status_line;
    std::unique_ptr<StatusServer> _status_server;
    // Whether some controller's delivery is under way or due (pending,
    // delivering, retrying).
    bool _delivering = false;
    bool _shutting_down = false;
};

int Service::run() {
    apply_host_rule_step();
    set_up_log();
    create_loop();
    create_scheduler();
    create_change_subject();
    start_pipeline_errors();

    int status = 0;
    try {
        listen_for_interrupts();
        listen_for_reloads();
        check_deployment();
        apply_user_password();
        create_extension();
        start_notification_task();
        take_server_rpc();
        create_updater();
        start_status_reporting();
        check_server_version();
        build_event_stream();
        build_controllers_stream();
        subscribe_updater();
        switch (run_until_notifications_end()) {
        case EndPath::notifications_ended:
        case EndPath::interrupted: status = 0; break;
        case EndPath::failure: status = 1; break;
        }
    } catch (...) {
        // A start-up call that gave way to an interrupt ends like the interrupt.
        if (!is_cancellation_failure(std::current_exception())) {
            log_failure(std::current_exception());
            status = 1;
        }
    }
    shutdown();
    if (!_pipeline_errors.empty() || _shutdown_failed) status = 1;
    return status;
}

// The server address as the operator gave it, completed to a URL.
void Service::apply_host_rule_step() { _server_address = apply_host_rule(_settings.host); }

// The banner shows whatever level was chosen.
void Service::set_up_log() {
    log::set_priority_prefixes(standard_error_is_journal());
    log::set_level(log::Level::INFO);
    log::info("Quarn Sync Extension %s", service_version);
    log::set_level(_settings.log_level);
    // The address may carry the user's credentials.
    log::debug("Server address: %s", jsonrpc::redact_url(_server_address));
}

// One loop, one thread: everything below runs on it.
void Service::create_loop() { _loop = std::make_unique<asio::io_context>(1); }

// The scheduler of the reactive pipeline, bound to `_loop`, becomes
// the default of every subscription made below.
void Service::create_scheduler() {
    // A failure thrown by the final subscriber escapes its loop callback: it
    // is reported like any failed callback and the service goes on.
    _scheduler = std::make_shared<rx::LoopScheduler>(*_loop, [](std::exception_ptr failure) {
        // A blocking call that gave way to an interrupt: the shutdown follows.
        if (is_cancellation_failure(failure)) return;
        log::write(log::Level::ERROR, log::percent_format("Exception in callback: %s", {failure_message(failure)}),
                   failure_trace(failure));
    });
}

// The change subject, with a subscriber that logs
// "Data received: %r" at DEBUG for each pushed model name.
void Service::create_change_subject() {
    _changes.emplace();
    _subscriptions.push_back(log_received(_changes->observable(), _scheduler));
}

// A pipeline failure is kept here and reported at the end.
void Service::start_pipeline_errors() { _pipeline_errors.clear(); }

// From here on an interrupt from the terminal, or a supervisor's stop
// (SIGTERM), is an orderly end: the session unregisters before the process ends.
// A blocking call that runs when it comes gives way at once, ending as a
// cancellation, so that the loop gets to the interrupt wherever the thread was.
void Service::listen_for_interrupts() {
    _interrupts = std::make_unique<asio::signal_set>(*_loop, SIGINT, SIGTERM);
    _interrupts->async_wait([this](const boost::system::error_code& error, int) {
        if (!error) _interrupted = true;
    });
    support::count_interrupts({SIGINT, SIGTERM});
}

// SIGHUP (systemctl reload) reads the controllers' trust again, fetches every
// model again and delivers the controllers left behind. It never ends the service.
void Service::listen_for_reloads() {
    _reload_signals = std::make_unique<asio::signal_set>(*_loop, SIGHUP);
    await_reload();
}

void Service::await_reload() {
    _reload_signals->async_wait([this](const boost::system::error_code& error, int) {
        if (error) return;
        reload();
        if (_reload_signals) await_reload();
    });
}

void Service::reload() {
    if (_shutting_down || !_updater) return;
    log::warning("Reloading: reading the controllers' CA file again, fetching every model again and delivering "
                 "every controller not in sync");
    ++_service_status.reloads;
    try {
        if (const std::optional<std::string> problem = _updater->reload()) {
            log::error("Reload: the controllers' CA file cannot be used, the trust read before stays in force: %s",
                       support::escape_control_characters(*problem));
        }
        if (_reloads && _extension) {
            for (const std::string& model : _extension->models()) _reloads->on_next(model);
        }
    } catch (...) {
        // A fetch that gave way to an interrupt: the shutdown follows.
        if (is_cancellation_failure(std::current_exception())) return;
        log::write(log::Level::ERROR, log::percent_format("Reload: %s", {failure_message(std::current_exception())}),
                   failure_trace(std::current_exception()));
    }
}

// What the operator configured fails here, not at the first delivery: a
// credential that cannot be read, a file of trusted certificates that cannot serve.
void Service::check_deployment() {
    _deployment = read_deployment_settings();
    check_deployment_settings(_deployment);
}

// The server password: the command line's, the deployment's or none.
void Service::apply_user_password() {
    ResolvedPassword resolved = resolve_password(_settings.password, _deployment);
    _password = std::move(resolved.password);
    log::debug("Server password from %s", resolved.source);
}

// The extension with the server address, name, version, credentials and the
// change subject. Nothing is sent yet.
void Service::create_extension() {
    _extension = std::make_unique<Quarn1Synchronizer>(_loop->get_executor(), _server_address,
                                                      _settings.name.value_or(""), std::string(service_version),
                                                      _changes, jsonrpc::Auth{_settings.user, _password});
    // Started means listening: a supervisor that waits for readiness learns
    // of a server that cannot be reached as a failed start.
    _extension->when_registered([this] {
        _service_status.channel_registered = true;
        _service_status.state = ServiceStatus::State::running;
        _service_manager.notify_ready();
    });
    // The end of the session is the service's: a delivery that holds the loop
    // gives way at once, and none starts after it, however the end came.
    _extension->when_ending([] { support::request_stop(); });
    support::set_stop_probe([extension = _extension.get()] { return extension->end_waiting_unread(); });
}

// The notification session as a task of its own; it starts only when the loop runs.
void Service::start_notification_task() { _notification_task = spawn(_extension->process_notifications()); }

// The server RPC handle the extension hands out.
void Service::take_server_rpc() { _rpc.emplace(_extension->get_rpc()); }

// The updater with the command line's and the deployment's settings.
void Service::create_updater() {
    _updater = std::make_unique<Updater>(_loop->get_executor(), *_rpc,
                                         UpdaterOptions{
                                             .keep_default_authpoint = _settings.keep_default_authpoint,
                                             .keep_inexistent_authpoints = _settings.keep_inexistent_authpoints,
                                             .client_timeout = _settings.client_timeout,
                                             .default_controller_password = _deployment.default_controller_password,
                                             .controller_ca_file = _deployment.controller_ca_file,
                                             .parallel_deliveries = _settings.parallel_deliveries,
                                             .retry_failed = _settings.retry_failed,
                                         });
}

// The readiness status line, the count of notifications and, when asked
// for, the status server.
void Service::start_status_reporting() {
    if (_service_manager.listening()) {
        _status_line = std::make_unique<StatusLine>(
            _loop->get_executor(), [this] { return status_line(_updater->controller_status().summary()); },
            [this](const std::string& line) { _service_manager.notify_status(line); });
    }
    _updater->controller_status().on_change([this] {
        if (_status_line) _status_line->changed();
        // The last delivery of a pass ended: what the pass freed goes back.
        const bool delivering = _updater->controller_status().summary().pending != 0;
        if (_delivering && !delivering) give_back_free_memory();
        _delivering = delivering;
    });
    _subscriptions.push_back(_changes->observable().subscribe(
        [this](const std::string&) {
            ++_service_status.notifications;
            _service_status.last_notification = ServiceStatus::Clock::now();
        },
        {}, _scheduler));
    if (!_settings.status_address) return;
    _status_server = std::make_unique<StatusServer>(
        _loop->get_executor(), *_settings.status_address,
        [this](std::string_view path) -> std::optional<StatusServer::Page> {
            if (path == "/metrics") {
                return StatusServer::Page{
                    std::string(MetricsText::content_type),
                    metrics_page(_updater->controller_status(), _service_status, PipelineStatistics::process(),
                                 resident_memory_bytes())};
            }
            if (path == "/status") {
                return StatusServer::Page{"application/json",
                                          status_page(_updater->controller_status(), _service_status)};
            }
            return std::nullopt;
        });
    log::info("Status served at http://%s/metrics and /status", _status_server->local_address().text());
}

// A blocking call to the server, the one made before the loop runs.
void Service::check_server_version() { _updater->check_version(); }

// The event stream from the change subject with an idle time of
// _settings.delay, with a subscriber logging "Data processing: %r" at DEBUG.
void Service::build_event_stream() {
    _reloads.emplace();
    _events = with_reloads(
        event_stream(_changes->observable(), rx::Scheduler::Duration(_settings.delay.count() / 1000.0)),
        _reloads->observable());
    _subscriptions.push_back(log_processing(*_events, _scheduler));
}

// Nothing is fetched before the loop runs.
void Service::build_controllers_stream() { _controllers = create_controllers_stream(*_events, *_rpc); }

// The updater takes every table, with on_pipeline_error as the
// failure handler of the stream. A failure inside a dispatch pass leaves the
// loop callback: the scheduler reports it and the service goes on.
void Service::subscribe_updater() {
    _subscriptions.push_back(_controllers->subscribe(
        [this](const ControllerTablePtr& table) {
            const auto began = std::chrono::steady_clock::now();
            const auto took = [&began] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            };
            try {
                _updater->update_controllers(*table);
            } catch (...) {
                PipelineStatistics::process().dispatched(took());
                throw;
            }
            PipelineStatistics::process().dispatched(took());
            // A pass with nothing to deliver is done here; one with
            // deliveries is done when the last of them ends.
            if (!_delivering) give_back_free_memory();
        },
        [this](std::exception_ptr failure) { on_pipeline_error(std::move(failure)); }, _scheduler));
}

// Everything the service does happens in this run of the loop.
Service::EndPath Service::run_until_notifications_end() {
    if (!_notification_task) return EndPath::notifications_ended;
    run_loop_until([this] { return _notification_task->done || _interrupted; });
    if (_interrupted) return EndPath::interrupted;
    if (_notification_task->failed()) {
        // Cancelled for a pipeline failure, the session may fail in turn on a
        // channel that went down with the server; the pipeline's failure,
        // reported at the end, is the cause.
        if (_notification_task->cancel_requested && !_pipeline_errors.empty()) {
            log::debug("Notification session: %s", failure_message(_notification_task->failure));
        } else {
            log_failure(_notification_task->failure);
        }
        return EndPath::failure;
    }
    return EndPath::notifications_ended;
}

void Service::on_pipeline_error(std::exception_ptr failure) {
    // A fetch that gave way to an interrupt is no failure of the pipeline's.
    if (is_cancellation_failure(failure)) return;
    ++_service_status.pipeline_failures;
    support::request_stop();
    _pipeline_errors.push_back(std::move(failure));
    if (_notification_task) _notification_task->request_cancel();
}

void Service::shutdown() {
    _shutting_down = true;
    _service_status.state = ServiceStatus::State::stopping;
    if (_status_line) _status_line->close();
    support::request_stop();
    _service_manager.notify_stopping();
    // A second interrupt during the shutdown ends the process the default way.
    _interrupts.reset();
    stop_updater();
    cancel_remaining_tasks();
    close_loop();
    log_pipeline_errors();
}

// The first thing the shutdown does: every delivery job is stopped. A job that ended with a
// failure passes it on here; it is reported and the shutdown goes on.
void Service::stop_updater() {
    // Without jobs there is nothing to stop, and running the loop would start
    // a notification task that has not started yet (after a start-up failure).
    if (!_updater) return;
    // A dispatch pass may have scheduled deliveries that have not started:
    // they must not start while the service goes down.
    _updater->close();
    if (_updater->job_runner().size() == 0) return;
    try {
        run_to_completion(_updater->stop());
    } catch (...) {
        log_failure(std::current_exception());
        _shutdown_failed = true;
    }
}

// Then the remaining tasks are cancelled; their outcomes are not reported.
void Service::cancel_remaining_tasks() {
    bool any_running = false;
    for (const auto& task : _tasks) {
        if (!task->done) {
            task->request_cancel();
            any_running = true;
        }
    }
    if (any_running) {
        run_loop_until([this] {
            for (const auto& task : _tasks) {
                if (!task->done) return false;
            }
            return true;
        });
    }
}

// Then whatever is still queued is dropped without running. The
// objects that own I/O objects of the loop (pipeline subscription, updater,
// extension) are released here, before the loop itself.
void Service::close_loop() {
    _status_server.reset();
    _status_line.reset();
    // A reload asked for from now on is ignored, as before the loop ran.
    _reload_signals.reset();
    std::signal(SIGHUP, SIG_IGN);
    _loop->stop();
    for (const auto& subscription : _subscriptions) subscription.dispose();
    _subscriptions.clear();
    _controllers.reset();
    _events.reset();
    _tasks.clear();
    _notification_task.reset();
    _updater.reset();
    _rpc.reset();
    support::set_stop_probe({});
    _extension.reset();
    _loop.reset();
}

// Last, the pipeline failures that ended the service.
void Service::log_pipeline_errors() {
    for (const auto& failure : _pipeline_errors) log_failure(failure);
}

// A task cancelled before it first ran ends without running its body.
asio::awaitable<void> unless_cancelled(std::shared_ptr<LoopTask> task, asio::awaitable<void> body) {
    if (task->cancel_requested) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_await std::move(body);
}

std::shared_ptr<LoopTask> Service::spawn(asio::awaitable<void> body) {
    auto task = std::make_shared<LoopTask>();
    asio::co_spawn(*_loop, unless_cancelled(task, std::move(body)),
                   asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr failure) {
                       task->done = true;
                       task->failure = std::move(failure);
                   }));
    _tasks.push_back(task);
    return task;
}

void Service::run_loop_until(const std::function<bool()>& done) {
    _loop->restart();
    while (!done()) {
        if (_loop->run_one() == 0) return;  // nothing left that could make `done` true
    }
}

// Runs the loop until `body` has ended and passes its failure on.
void Service::run_to_completion(asio::awaitable<void> body) {
    const std::shared_ptr<LoopTask> task = spawn(std::move(body));
    run_loop_until([&task] { return task->done; });
    if (task->failure) std::rethrow_exception(task->failure);
}

std::string program_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "quarnsync";
    return std::filesystem::path(argv[0]).filename().string();
}

}  // namespace

int run_service(int argc, char** argv) {
    // The user signals mean nothing here; a reload before the service listens
    // for it is not asked for yet.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    const std::string program = program_name(argc, argv);
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

    // The parser may end the process here.
    std::variant<CommandLineSettings, HelpRequested, VersionRequested> parsed;
    try {
        parsed = parse_command_line(args, program, [] { return prompt_password(); });
    } catch (const CommandLineError& rejection) {
        std::cerr << usage(program) << program << ": error: " << support::escape_control_characters(rejection.what())
                  << std::endl;
        return 2;
    } catch (const PasswordPromptError&) {
        log_failure(std::current_exception());
        return 1;
    }
    if (const auto* help = std::get_if<HelpRequested>(&parsed)) {
        std::cout << help->text << std::flush;
        return 0;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        std::cout << program << ' ' << service_version << std::endl;
        return 0;
    }

    CommandLineSettings settings = std::get<CommandLineSettings>(std::move(parsed));
    // One connection stays open per controller.
    support::raise_descriptor_limit();
    if (settings.check) return run_check(settings, std::cout);
    Service service(std::move(settings));
    return service.run();
}

}  // namespace quarnsync
