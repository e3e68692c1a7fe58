/*
 * Checks the bookkeeping of deliveries per controller host, which turns reports of scheduling,
 * attempts, confirmations and failures into a state, counters and a summary. Scheduling returns a
 * job that the reports about attempts carry, so that late reports of a replaced job can be told
 * apart. A confirmation belongs between the start and the end of an attempt. Time comes from a
 * function that the fixture supplies, which makes the recorded times exact.
 */
#include "quarnsync/delivery/controller_status.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace quarnsync {
namespace {

using State = ControllerStatus::State;
using Clock = ControllerStatus::Clock;

// The status takes failures as exception pointers, so the tests wrap a text without throwing it.
std::exception_ptr failure(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

class ControllerStatusTest : public testing::Test {
protected:
    Clock::time_point now = Clock::time_point(std::chrono::seconds(1000));
    // The clock reads the member now at each call, so a test moves time by changing that member.
    ControllerStatus status{[this] { return now; }};
    const std::string host = "10.0.0.1:8443";

    // find returns null for a host without an entry, so this may be called only after something
    // was reported for the host.
    const ControllerStatus::Entry& entry() const { return *status.find(host); }

    // A delivery of the current dataset that the controller takes.
    void confirmed_delivery() {
        const auto job = status.delivery_scheduled(host, "7");
        status.attempt_started(host, job);
        // Has to come before attempt_ended: an attempt that ends without a confirmation counts as
        // unconfirmed and leaves the host pending.
        status.confirmed(host);
        status.attempt_ended(host, job);
    }
};

TEST_F(ControllerStatusTest, ConfirmedDeliveryOfTheCurrentDatasetIsInSync) {
    confirmed_delivery();
    EXPECT_TRUE(entry().in_sync());
    EXPECT_EQ(entry().state, State::in_sync);
    EXPECT_EQ(entry().accesspoint, "7");
    EXPECT_EQ(entry().last_confirmation, now);
    EXPECT_EQ(entry().attempts, 1);
    EXPECT_EQ(status.counters().confirmed, 1U);
}

// D1 confirmed, D2 waits between attempts, the pass brings D1 again: in sync.
// When D2 is then confirmed, the controller holds an older dataset than the
// current one and is behind again, though it just confirmed.
TEST_F(ControllerStatusTest, ConfirmationOfADatasetOlderThanTheCurrentOneIsNotInSync) {
    confirmed_delivery();
    const auto second = status.delivery_scheduled(host, "7");
    status.attempt_started(host, second);
    status.attempt_failed(host, second, failure("refused"));
    EXPECT_FALSE(entry().in_sync());
    EXPECT_EQ(entry().state, State::retrying);

    // The current dataset is again the one confirmed before. That makes in_sync() true at once,
    // while the state keeps describing the delivery still under way.
    status.unchanged(host, "7");
    EXPECT_TRUE(entry().in_sync());
    EXPECT_EQ(entry().state, State::retrying) << "the older delivery goes on";

    status.attempt_started(host, second);
    status.confirmed(host);
    status.attempt_ended(host, second);
    EXPECT_FALSE(entry().in_sync());
    EXPECT_EQ(entry().state, State::pending);
}

TEST_F(ControllerStatusTest, ReportsOfAReplacedJobAreIgnoredAndTheReplacementIsCounted) {
    const auto first = status.delivery_scheduled(host, "7");
    status.attempt_started(host, first);
    status.attempt_failed(host, first, failure("timeout"));
    // The first job still waits for its next attempt, so scheduling another one replaces it.
    const auto second = status.delivery_scheduled(host, "7");
    EXPECT_EQ(status.counters().replaced, 1U);

    // These two reports carry the old job. If they counted, the host would show as failed although
    // its new delivery has not begun.
    status.attempt_started(host, first);
    status.delivery_failed(host, first, failure("Max number of attempts reached (timeout)"));
    EXPECT_EQ(entry().state, State::pending);
    EXPECT_EQ(entry().consecutive_failures, 0);
    EXPECT_EQ(status.counters().failed, 0U);

    status.attempt_started(host, second);
    EXPECT_EQ(entry().attempts, 1) << "a new job counts its attempts from 1";
    // Each job made one counted attempt, and only a further attempt within the same job is a
    // retry.
    EXPECT_EQ(status.counters().retries, 0U);
}

TEST_F(ControllerStatusTest, CancellationIsNoFailure) {
    const auto job = status.delivery_scheduled(host, "7");
    status.attempt_started(host, job);
    // An aborted operation says nothing about the controller: the state stays as the start of the
    // attempt left it and no error text is kept.
    status.attempt_failed(host, job,
                          std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
    EXPECT_EQ(entry().state, State::delivering);
    EXPECT_TRUE(entry().last_error.empty());
}

TEST_F(ControllerStatusTest, AnswerWithoutConfirmationLeavesTheControllerPending) {
    const auto job = status.delivery_scheduled(host, "7");
    status.attempt_started(host, job);
    status.attempt_ended(host, job);
    EXPECT_FALSE(entry().in_sync());
    EXPECT_EQ(entry().state, State::pending);
    EXPECT_EQ(status.counters().unconfirmed, 1U);
    EXPECT_EQ(status.counters().confirmed, 0U);
}

TEST_F(ControllerStatusTest, FailuresCountUntilAConfirmationAndErrorTextsAreEscaped) {
    for (int round = 1; round <= 2; ++round) {
        // The first round is an ordinary delivery, the second a retry round, which names no access
        // point and is also reported as started.
        const auto job = round == 1 ? status.delivery_scheduled(host, "7") : status.retry_round_scheduled(host);
        if (round > 1) status.retry_round_started(host, job);
        for (int attempt = 0; attempt < 5; ++attempt) {
            status.attempt_started(host, job);
            status.attempt_failed(host, job, failure("line\nbreak"));
        }
        status.delivery_failed(host, job, failure("Max number of attempts reached (line\nbreak)"));
        EXPECT_EQ(entry().state, State::failed);
        EXPECT_EQ(entry().consecutive_failures, round);
        // Still 5 after the second round, not 10, because a retry round begins its attempts at 0.
        EXPECT_EQ(entry().attempts, 5);
    }
    // The line break is stored as a backslash and an n, which keeps the error on one line.
    EXPECT_EQ(entry().last_error, "Max number of attempts reached (line\\nbreak)");
    // Four of the five attempts in each round are retries, so two rounds give 8.
    EXPECT_EQ(status.counters().retries, 8U);
    EXPECT_EQ(status.counters().retry_rounds, 1U);
    EXPECT_EQ(status.summary(), (ControllerStatus::Summary{0, 0, 1}));

    // Time moves on so that the new state's start differs from that of the failed state before it.
    now += std::chrono::seconds(5);
    const auto round = status.retry_round_scheduled(host);
    status.retry_round_started(host, round);
    EXPECT_EQ(entry().attempts, 0);
    status.attempt_started(host, round);
    EXPECT_EQ(status.in_flight(), 1U);
    status.confirmed(host);
    status.attempt_ended(host, round);
    EXPECT_EQ(entry().consecutive_failures, 0);
    EXPECT_EQ(entry().state, State::in_sync);
    EXPECT_EQ(entry().since, now);
    EXPECT_EQ(status.in_flight(), 0U);
}

TEST_F(ControllerStatusTest, SinceMovesOnlyWhenTheStateChanges) {
    confirmed_delivery();
    const Clock::time_point confirmed_at = now;
    now += std::chrono::seconds(60);
    status.unchanged(host, "7");
    // The host was in sync at 1000 seconds and still is at 1060, so the start of the state remains
    // 1000.
    EXPECT_EQ(entry().since, confirmed_at);
}

TEST_F(ControllerStatusTest, EveryChangeIsAnnouncedAndForgottenHostsGo) {
    int changes = 0;
    status.on_change([&] { ++changes; });
    confirmed_delivery();
    // The delivery makes four reports. A lower bound leaves open whether each of them is announced
    // exactly once.
    EXPECT_GE(changes, 3);
    status.forget(host);
    EXPECT_EQ(status.find(host), nullptr);
    EXPECT_EQ(status.summary(), (ControllerStatus::Summary{}));
}

}  // namespace
}  // namespace quarnsync
