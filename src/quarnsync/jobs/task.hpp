#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <string>

namespace quarnsync {

// A coroutine running on the event loop as a task of its own, in the manner of
// an asyncio task: it can be cancelled, awaited (which passes on its failure)
// or joined (which does not). A failure that nobody retrieved is reported on
// standard error when the last handle goes; it never stops the loop.
class Task {
public:
    // Starts `body` on a later turn of the loop.
    static Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

    Task() = default;

    explicit operator bool() const { return _state != nullptr; }
    bool done() const;

    // Emits a terminal cancellation into the task; the task sees it at its next wait.
    void cancel();

    // Waits for the task's end and passes on the failure it ended with.
    boost::asio::awaitable<void> wait() const;
    // Waits for the task's end whatever its outcome.
    boost::asio::awaitable<void> join() const;

    // The failure the task ended with (null while running or after success);
    // reading it counts as retrieving it.
    std::exception_ptr failure() const;

    friend bool operator==(const Task&, const Task&) = default;

    struct State;

private:
    explicit Task(std::shared_ptr<State> state) : _state(std::move(state)) {}

    std::shared_ptr<State> _state;
};

// The form in which the loop reports cancellation: Asio's operation_aborted.
bool is_cancellation_failure(const std::exception_ptr& failure);
[[noreturn]] void throw_cancellation();

// The failure's class name without namespaces ("ServerError"), for log lines.
std::string failure_class_name(const std::exception_ptr& failure);

}  // namespace quarnsync
