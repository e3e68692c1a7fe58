#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace testing_support {

// Runs `body` on `io` until the loop has no work left and yields its outcome,
// passing on its failure.
template <typename T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr outcome, T value) {
        failure = outcome;
        if (!outcome) result.emplace(std::move(value));
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::logic_error("the coroutine did not finish");
    return std::move(*result);
}

inline void run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<void> body) {
    bool finished = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr outcome) {
        failure = outcome;
        finished = true;
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::logic_error("the coroutine did not finish");
}

// Lets other tasks run, turn by turn, until `condition` holds; fails after
// `turns` turns so that a broken expectation ends the test instead of hanging it.
inline boost::asio::awaitable<void> until(std::function<bool()> condition, int turns = 100000) {
    for (int turn = 0; !condition(); ++turn) {
        if (turn == turns) throw std::logic_error("condition not reached");
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
}

}  // namespace testing_support
