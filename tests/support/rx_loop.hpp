#pragma once

#include "rx/observable.hpp"
#include "rx/scheduler.hpp"
#include "rx/subscription.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace testing_support {

// An io_context with the loop scheduler bound to it, for tests of streams.
class LoopTest : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    // Runs `action` on the loop once `delay` has passed.
    void at(std::chrono::milliseconds delay, std::function<void()> action) {
        _pending.push_back(scheduler->schedule_after(delay, std::move(action)));
    }

    boost::asio::io_context loop;
    std::shared_ptr<rx::LoopScheduler> scheduler = std::make_shared<rx::LoopScheduler>(loop);

private:
    std::vector<rx::Subscription> _pending;
};

// What a final subscriber received.
template <class T>
struct Recorder {
    std::vector<T> values;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::exception_ptr> errors;
    int completions = 0;

    rx::Subscription subscribe(const rx::Observable<T>& stream, rx::SchedulerPtr scheduler) {
        return stream.subscribe(
            [this](const T& value) {
                values.push_back(value);
                times.push_back(std::chrono::steady_clock::now());
            },
            [this](std::exception_ptr error) { errors.push_back(error); },
            [this] { ++completions; }, std::move(scheduler));
    }
};

// The text of a recorded failure.
inline std::string what(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

}  // namespace testing_support
