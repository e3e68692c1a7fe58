#include "support/interrupts.hpp"

#include "support/stop_request.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace support {
namespace {

volatile std::sig_atomic_t handled = 0;

void count_in_place(int) { handled = handled + 1; }

// Counting goes in front of the handler in place, which still runs for every
// interrupt; asking twice for one signal counts each interrupt once.
TEST(Interrupts, CountedInFrontOfTheHandlerInPlaceAndOnlyOnce) {
    struct sigaction previous;
    struct sigaction in_place {};
    in_place.sa_handler = &count_in_place;
    sigemptyset(&in_place.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &in_place, &previous), 0);

    count_interrupts({SIGUSR1});
    count_interrupts({SIGUSR1});
    const std::uint64_t before = interrupts_counted();
    std::raise(SIGUSR1);
    std::raise(SIGUSR1);

    EXPECT_EQ(interrupts_counted() - before, 2u);
    EXPECT_EQ(handled, 2);
    ::sigaction(SIGUSR1, &previous, nullptr);
    withdraw_stop_request();
}

}  // namespace
}  // namespace support
