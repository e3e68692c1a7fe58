#include "support/stop_request.hpp"

#include "support/interrupts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace support {
namespace {

class StopRequest : public ::testing::Test {
protected:
    ~StopRequest() override {
        set_stop_probe({});
        withdraw_stop_request();
    }
};

// An end found by the probe counts as requested from then on, and the probe
// is not asked again and again by a call that asks often.
TEST_F(StopRequest, ProbeFindingTheEndRequestsTheStopAndIsAskedAtIntervals) {
    int asked = 0;
    bool found = false;
    set_stop_probe([&] {
        ++asked;
        return found;
    });
    EXPECT_FALSE(should_give_way());
    for (int repeat = 0; repeat < 100; ++repeat) EXPECT_FALSE(should_give_way());
    EXPECT_EQ(asked, 1);

    found = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(should_give_way());
    found = false;
    EXPECT_TRUE(stop_requested());
    EXPECT_TRUE(should_give_way());
}

TEST_F(StopRequest, ProbeThatThrowsFindsNothing) {
    set_stop_probe([]() -> bool { throw std::runtime_error("broken"); });
    EXPECT_FALSE(should_give_way());
    EXPECT_FALSE(stop_requested());
}

// An interrupt is a request to stop, whatever handler ran before.
TEST_F(StopRequest, CountedInterruptRequestsTheStop) {
    struct sigaction previous;
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &ignoring, &previous), 0);
    count_interrupts({SIGUSR2});
    EXPECT_FALSE(stop_requested());
    std::raise(SIGUSR2);
    EXPECT_TRUE(stop_requested());
    ::sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
}  // namespace support
