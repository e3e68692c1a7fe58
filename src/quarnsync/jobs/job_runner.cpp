#include "quarnsync/jobs/job_runner.hpp"

#include <vector>

namespace asio = boost::asio;

namespace quarnsync {

JobRunner::JobRunner(asio::any_io_executor executor) : _executor(std::move(executor)) {}

Task JobRunner::scheduleJob(std::string identification, Job func) {
    return Task::spawn(_executor, startJob(std::move(identification), std::move(func)));
}

asio::awaitable<void> JobRunner::startJob(std::string identification, Job func) {
    // Another start may have registered a job while this one waited; that
    // job is stopped too, so that a key never has two.
    while (_jobs.contains(identification)) {
        co_await stopJob(identification);
    }
    if (_closed) {
        co_return;
    }
    // The serial tells the new task its own entry from one registered later
    // under the same key.
    const auto serial = _next_serial++;
    Task task = Task::spawn(_executor, _runJob(identification, serial));
    _jobs.insert_or_assign(identification, Entry{std::move(func), std::move(task), serial});
}

asio::awaitable<void> JobRunner::stopJob(std::string identification) {
    const auto found = _jobs.find(identification);
    if (found == _jobs.end()) {
        co_return;
    }
    // Copies: the entry goes away as soon as the job's task ends.
    Task task = found->second.task;
    const auto serial = found->second.serial;
    const auto cancel = found->second.func.cancel;
    if (cancel) {
        co_await cancel();
    } else {
        task.cancel();
    }
    co_await task.join();
    // A task cancelled before its first turn never ran _runJob to remove its entry.
    _forget(identification, serial);
    const auto failure = task.failure();
    // A job stopped through its task's cancellation ends with that
    // cancellation, which is what was asked for, not a failure.
    if (failure && !(is_cancellation_failure(failure) && !cancel)) {
        std::rethrow_exception(failure);
    }
}

Task JobRunner::scheduleJobCancellation(std::string identification) {
    return Task::spawn(_executor, stopJob(std::move(identification)));
}

asio::awaitable<void> JobRunner::stop() {
    // Starts still on their way would otherwise register jobs behind this
    // list's back, and those would go on after the stop.
    close();
    std::vector<std::string> identifications;
    for (const auto& [identification, entry] : _jobs) {
        identifications.push_back(identification);
    }
    for (auto& identification : identifications) {
        co_await stopJob(std::move(identification));
    }
}

asio::awaitable<void> JobRunner::join() {
    std::vector<Task> tasks;
    for (const auto& [identification, entry] : _jobs) {
        tasks.push_back(entry.task);
    }
    for (const auto& task : tasks) {
        co_await task.join();
    }
}

asio::awaitable<void> JobRunner::_runJob(std::string identification, std::uint64_t serial) {
    std::exception_ptr failure;
    try {
        const auto found = _jobs.find(identification);
        if (found == _jobs.end() || found->second.serial != serial) {
            co_return;
        }
        const auto run = found->second.func.run;
        co_await run();
    } catch (...) {
        failure = std::current_exception();
    }
    _forget(identification, serial);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void JobRunner::_forget(const std::string& identification, std::uint64_t serial) {
    if (const auto found = _jobs.find(identification); found != _jobs.end() && found->second.serial == serial) {
        _jobs.erase(found);
    }
}

}  // namespace quarnsync
