/*
 * Checks the ownership rules of subscriptions: disposing a parent releases its children, and a
 * serial holder keeps one current subscription at a time.
 */
#include "rx/subscription.hpp"

#include <gtest/gtest.h>

namespace rx {
namespace {

TEST(Subscription, DisposeRunsTeardownOnceAndReleasesChildren) {
    int teardowns = 0;
    int child_teardowns = 0;
    Subscription parent([&] { ++teardowns; });
    Subscription child([&] { ++child_teardowns; });
    parent.add(child);

    parent.dispose();
    // The second call must do nothing, which keeps both counters at 1.
    parent.dispose();

    EXPECT_EQ(teardowns, 1);
    EXPECT_EQ(child_teardowns, 1);
    // The child was passed to add by name, yet this handle sees the release, so both refer to the
    // same state.
    EXPECT_TRUE(child.is_disposed());
}

TEST(Subscription, ChildAddedAfterDisposeIsReleasedAtOnce) {
    Subscription parent;
    parent.dispose();
    Subscription child;
    parent.add(child);
    EXPECT_TRUE(child.is_disposed());
}

TEST(Subscription, RemovedChildOutlivesParent) {
    Subscription parent;
    Subscription child;
    parent.add(child);
    parent.remove(child);
    parent.dispose();
    EXPECT_FALSE(child.is_disposed());
}

TEST(SerialSubscription, SetReleasesPreviousAndDisposeReleasesCurrentAndLater) {
    SerialSubscription holder;
    Subscription first;
    Subscription second;
    holder.set(first);
    holder.set(second);
    EXPECT_TRUE(first.is_disposed());
    EXPECT_FALSE(second.is_disposed());

    holder.as_subscription().dispose();
    EXPECT_TRUE(second.is_disposed());
    Subscription third;
    // A disposed holder stays disposed and releases whatever it is given next.
    holder.set(third);
    EXPECT_TRUE(third.is_disposed());
}

}  // namespace
}  // namespace rx
