/*
 * Checks how StatusLine limits the rate of status texts. A call of changed() makes and sends the
 * text at once if the interval since the last one has passed; otherwise a later send waits for a
 * timer, which can fire only while the io_context runs.
 */
#include "quarnsync/service/status_line.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(StatusLine, HandsOnTheLatestLineAtMostOncePerIntervalAndOnlyChanges) {
    asio::io_context io;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;
    std::string now;
    int made = 0;
    StatusLine status(
        io.get_executor(),
        [&] {
            ++made;
            return now;
        },
        [&](const std::string& text) { sent.emplace_back(text, std::chrono::steady_clock::now()); }, 200ms);
    const auto update = [&](std::string text) {
        now = std::move(text);
        status.changed();
    };

    update("1 in sync");
    ASSERT_EQ(sent.size(), 1U) << "the first line goes out at once";
    update("2 in sync");
    update("3 in sync");
    update("3 in sync");
    // The io_context has not run yet, so the held back updates are still waiting.
    EXPECT_EQ(sent.size(), 1U);
    EXPECT_EQ(made, 1) << "made only when it may go out";
    io.run();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[1].first, "3 in sync") << "the latest line, once";
    EXPECT_GE(sent[1].second - sent[0].second, 200ms);

    update("3 in sync");
    // run() leaves the io_context stopped once it is out of work; without restart() the next run()
    // would return at once.
    io.restart();
    io.run();
    EXPECT_EQ(sent.size(), 2U) << "an unchanged line is not sent again";

    // A blocking wait, longer than the 200ms interval, that runs no handlers.
    asio::steady_timer later(io, 250ms);
    later.wait();
    update("4 in sync");
    EXPECT_EQ(sent.size(), 3U) << "after a quiet interval a change goes out at once";
    update("5 in sync");
    // The fifth line came within the interval of the fourth, so close() has to drop a pending
    // send.
    status.close();
    io.restart();
    io.run();
    EXPECT_EQ(sent.size(), 3U) << "nothing after close";
}

}  // namespace
}  // namespace quarnsync
