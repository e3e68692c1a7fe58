#include "quarnsync/jobs/task.hpp"

#include "quarnsync/service/failure.hpp"
#include "support/control_characters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>

#include <iostream>
#include <list>
#include <typeinfo>

namespace asio = boost::asio;

namespace quarnsync {

struct Task::State {
    asio::cancellation_signal signal;
    bool done = false;
    bool retrieved = false;
    std::exception_ptr failure;
    std::list<asio::steady_timer*> waiters;

    void finish(std::exception_ptr outcome) {
        done = true;
        failure = std::move(outcome);
        for (auto* waiter : waiters) {
            waiter->cancel();
        }
    }

    ~State() {
        // Like an event loop's default handler: nobody asked for this failure,
        // so it is shown rather than lost, and the loop goes on.
        if (failure && !retrieved && !is_cancellation_failure(failure)) {
            std::cerr << "Task exception was never retrieved: " << failure_class_name(failure) << ": "
                      << support::escape_control_characters(failure_message(failure)) << std::endl;
        }
    }
};

namespace {

// Takes the state by value so that the coroutine keeps it alive, whatever
// happens to the handle it was called on.
asio::awaitable<void> wait_for(std::shared_ptr<Task::State> state, bool pass_on_failure) {
    if (!state->done) {
        asio::steady_timer waiter(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        const auto position = state->waiters.insert(state->waiters.end(), &waiter);
        struct Unlist {
            Task::State& state;
            std::list<asio::steady_timer*>::iterator position;
            ~Unlist() { state.waiters.erase(position); }
        } unlist{*state, position};
        co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!state->done) {
            throw_cancellation();  // the waiting coroutine itself was cancelled
        }
    }
    if (pass_on_failure) {
        state->retrieved = true;
        if (state->failure) {
            std::rethrow_exception(state->failure);
        }
    }
}

// A spawned coroutine would otherwise run up to its first wait at once, inside
// the caller; a task begins on a later turn of the loop instead.
asio::awaitable<void> start_later(asio::awaitable<void> body) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(body);
}

}  // namespace

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    auto state = std::make_shared<State>();
    asio::co_spawn(executor, start_later(std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr outcome) {
                       state->finish(std::move(outcome));
                   }));
    return Task(std::move(state));
}

bool Task::done() const { return _state && _state->done; }

void Task::cancel() {
    if (_state && !_state->done) {
        _state->signal.emit(asio::cancellation_type::terminal);
    }
}

asio::awaitable<void> Task::wait() const { return wait_for(_state, true); }

asio::awaitable<void> Task::join() const { return wait_for(_state, false); }

std::exception_ptr Task::failure() const {
    if (!_state) {
        return nullptr;
    }
    _state->retrieved = true;
    return _state->failure;
}

bool is_cancellation_failure(const std::exception_ptr& failure) {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void throw_cancellation() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::string failure_class_name(const std::exception_ptr& failure) {
    if (!failure) {
        return {};
    }
    std::string name;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        name = boost::core::demangle(typeid(error).name());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        name = type ? boost::core::demangle(type->name()) : "unknown";
    }
    // Namespaces are noise in a log line; template arguments are kept whole.
    const auto template_start = name.find('<');
    const auto scope = name.rfind("::", template_start);
    if (scope != std::string::npos) {
        name.erase(0, scope + 2);
    }
    return name;
}

}  // namespace quarnsync
