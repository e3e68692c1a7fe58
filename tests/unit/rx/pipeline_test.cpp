// Failure travel through a chain shaped like the data pipeline: a shared
// stream feeding two paths into a combine_latest, then a debounce in front of
// the final subscriber.
#include "rx/rx.hpp"

#include "support/rx_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace rx {
namespace {

using namespace std::chrono_literals;
using testing_support::what;

class Pipeline : public testing_support::LoopTest {
protected:
    // "Rights" rows fetched at start and after every "Rights" event; the
    // fetch of "fail" throws.
    Observable<int> controllers() {
        auto rows = events.observable() | start_with("Rights") |
                    filter([](const std::string& name) { return name != "Codes"; }) |
                    map([this](const std::string& name) {
                        if (name == "fail") {
                            throw std::runtime_error("cannot fetch");
                        }
                        return ++fetches;
                    }) |
                    share();
        auto hundreds = rows | map([](int v) { return 100 * v; });
        return combine_latest(rows, hundreds) | debounce(20ms) |
               starmap([](int a, int b) { return a + b; });
    }

    Subject<std::string> events;
    int fetches = 0;
    std::vector<int> updates;
    std::vector<std::string> errors;
};

TEST_F(Pipeline, FailureReachesTheSubscriberOnceAndReleasesEverything) {
    controllers().subscribe([this](int v) { updates.push_back(v); },
                            [this](std::exception_ptr error) { errors.push_back(what(error)); },
                            scheduler);
    loop.run();
    ASSERT_EQ(updates, (std::vector<int>{101}));

    // A value waits in the debounce when the failure comes.
    events.on_next("Rights");
    events.on_next("fail");
    loop.run();
    events.on_next("Rights");
    loop.run();

    EXPECT_EQ(errors, (std::vector<std::string>{"cannot fetch"}));
    EXPECT_EQ(updates, (std::vector<int>{101}));
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(events.observer_count(), 0u);
}

TEST_F(Pipeline, SubscriberFailureEscapesTheLoopAndThePipelineKeepsRunning) {
    controllers().subscribe(
        [this](int v) {
            updates.push_back(v);
            if (updates.size() == 1) {
                throw std::runtime_error("update failed");
            }
        },
        [this](std::exception_ptr error) { errors.push_back(what(error)); }, scheduler);

    EXPECT_THROW(loop.run(), std::runtime_error);
    events.on_next("Rights");
    // The first run ended out of work as well as by the failure.
    loop.restart();
    loop.run();

    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(updates, (std::vector<int>{101, 202}));
}

}  // namespace
}  // namespace rx
