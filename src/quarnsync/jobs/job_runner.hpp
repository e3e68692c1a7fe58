#pragma once

#include "quarnsync/jobs/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quarnsync {

// Keeps at most one running job per key (the controller host). Starting a job
// under a key that has one first stops the old job and waits for its end.
// The runner must outlive the tasks it starts.
class JobRunner {
public:
    // A job offers run and may offer cancel. Without cancel, stopping the job
    // cancels the task that runs it.
    struct Job {
        std::function<boost::asio::awaitable<void>()> run;
        std::function<boost::asio::awaitable<void>()> cancel;

        // A job of an object that offers run() and cancel(), such as a
        // RetryHandler; the job keeps the object alive.
        template <typename T>
        static Job of(std::shared_ptr<T> object) {
            return {[object] { return run_object(object); }, [object] { return cancel_object(object); }};
        }

    private:
        template <typename T>
        static boost::asio::awaitable<void> run_object(std::shared_ptr<T> object) {
            co_await object->run();
        }
        template <typename T>
        static boost::asio::awaitable<void> cancel_object(std::shared_ptr<T> object) {
            co_await object->cancel();
        }
    };

    explicit JobRunner(boost::asio::any_io_executor executor);
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Starts startJob in a task of its own and returns that task at once.
    Task scheduleJob(std::string identification, Job func);
    // Stops the job registered under the key, if any, then registers and starts the new one.
    boost::asio::awaitable<void> startJob(std::string identification, Job func);
    // Stops the job under the key and waits for its end, passing on the failure
    // its task ended with. Nothing happens when no job is registered.
    boost::asio::awaitable<void> stopJob(std::string identification);
    // Starts stopJob in a task of its own and returns that task at once.
    Task scheduleJobCancellation(std::string identification);

    // Refuses jobs from now on: a start that has not registered its job yet
    // (scheduled, or waiting for the key's old job to end) ends without it.
    void close() { _closed = true; }
    bool closed() const { return _closed; }
    // Closes the runner, then stops its jobs one after another.
    boost::asio::awaitable<void> stop();
    // Waits until the jobs registered now have ended, whatever their outcome.
    boost::asio::awaitable<void> join();

    bool has_job(const std::string& identification) const { return _jobs.contains(identification); }
    std::size_t size() const { return _jobs.size(); }

private:
    struct Entry {
        Job func;
        Task task;
        std::uint64_t serial;
    };

    boost::asio::awaitable<void> _runJob(std::string identification, std::uint64_t serial);
    void _forget(const std::string& identification, std::uint64_t serial);

    boost::asio::any_io_executor _executor;
    std::map<std::string, Entry> _jobs;
    std::uint64_t _next_serial = 0;
    bool _closed = false;
};

}  // namespace quarnsync
