/*
 * Checks the push-driven stream that the other tests feed by hand. A push calls the current
 * subscribers directly, in the order they joined, and returns when they are done, so results can
 * be compared right after it without a loop. The tests also fix what happens when subscribers
 * join, leave or throw during a delivery, and when the stream has ended with an error.
 */
#include "rx/subject.hpp"

#include "support/rx_loop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rx {
namespace {

using testing_support::Recorder;

TEST(Subject, DeliversWithinThePushInSubscriptionOrder) {
    Subject<std::string> subject;
    std::vector<std::string> seen;
    subject.observable().subscribe([&](const std::string& v) { seen.push_back("first " + v); });
    subject.observable().subscribe([&](const std::string& v) { seen.push_back("second " + v); });

    subject.on_next("Rights");
    EXPECT_EQ(seen, (std::vector<std::string>{"first Rights", "second Rights"}));
}

TEST(Subject, LateSubscriberGetsOnlyLaterValues) {
    Subject<int> subject;
    // Pushed with nobody subscribed, and not kept for later subscribers.
    subject.on_next(1);
    Recorder<int> late;
    late.subscribe(subject, nullptr);
    subject.on_next(2);
    EXPECT_EQ(late.values, (std::vector<int>{2}));
}

TEST(Subject, EverySubscriberReadsTheSameValueObject) {
    Subject<std::string> subject;
    std::vector<const std::string*> addresses;
    for (int i = 0; i < 3; ++i) {
        subject.observable().subscribe([&](const std::string& v) { addresses.push_back(&v); });
    }
    const std::string name = "AccessPoints";
    subject.on_next(name);
    // Compares addresses, not text: all three subscribers see the caller's own object, so no copy
    // is made on the way.
    EXPECT_EQ(addresses, (std::vector<const std::string*>(3, &name)));
}

TEST(Subject, ReleasedSubscriberLeavesEvenDuringADelivery) {
    Subject<int> subject;
    std::vector<std::string> seen;
    // Declared before the first subscriber so that its handler can refer to it; it is assigned
    // further down, before any push.
    Subscription second;
    subject.observable().subscribe([&](int v) {
        seen.push_back("first " + std::to_string(v));
        second.dispose();
        // Joins during the delivery: waits for the next value.
        subject.observable().subscribe(
            [&](int w) { seen.push_back("joined " + std::to_string(w)); });
    });
    second = subject.observable().subscribe(
        [&](int v) { seen.push_back("second " + std::to_string(v)); });
    EXPECT_EQ(subject.observer_count(), 2u);

    // The first handler disposes the second before its turn, so the second never sees 1 although
    // it was subscribed when the push began. The observer count stays 2: the second left and the
    // new one joined.
    subject.on_next(1);
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1"}));
    EXPECT_EQ(subject.observer_count(), 2u);
}

TEST(Subject, ErrorEndsEverySubscriberOnceAndLaterOnesAtOnce) {
    Subject<int> subject;
    Recorder<int> early;
    early.subscribe(subject, nullptr);
    subject.on_error(std::make_exception_ptr(std::runtime_error("down")));
    // The first error already ended the subject, so this error and the value after it are ignored.
    subject.on_error(std::make_exception_ptr(std::runtime_error("again")));
    subject.on_next(1);
    Recorder<int> late;
    // A subscriber that comes after the end gets an error on subscribing.
    late.subscribe(subject, nullptr);

    EXPECT_EQ(early.errors.size(), 1u);
    EXPECT_TRUE(early.values.empty());
    EXPECT_EQ(late.errors.size(), 1u);
    EXPECT_EQ(subject.observer_count(), 0u);
}

TEST(Subject, ErrorWithoutAnErrorHandlerIsThrownToTheDeliverer) {
    Subject<int> subject;
    subject.observable().subscribe([](int) {});
    EXPECT_THROW(subject.on_error(std::make_exception_ptr(std::runtime_error("down"))),
                 std::runtime_error);
    // The subscriber is removed even though its missing error handler made the call throw.
    EXPECT_EQ(subject.observer_count(), 0u);
}

TEST(Subject, FailingSubscriberStaysSubscribed) {
    Subject<int> subject;
    std::vector<int> seen;
    subject.observable().subscribe([&](int v) {
        if (v == 1) {
            throw std::runtime_error("handler failed");
        }
        seen.push_back(v);
    });
    // The handler's exception goes to the code that pushed, not to an error handler, and does not
    // unsubscribe it: the next value, 2, still arrives.
    EXPECT_THROW(subject.on_next(1), std::runtime_error);
    subject.on_next(2);
    EXPECT_EQ(seen, (std::vector<int>{2}));
}

}  // namespace
}  // namespace rx
