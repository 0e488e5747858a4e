#include "praxle/base/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace praxle {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CancellingAParentCancelsChildrenButNotTheReverse) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = parent.child();
    CancellationToken copy = child;

    grandchild.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    child.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    parent.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled());  // a child of a cancelled parent starts cancelled
}

TEST(CancellationToken, CallbacksRunOnceEach) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    int parent_runs = 0;
    int child_runs = 0;
    int removed_runs = 0;
    CancelRegistration on_parent = parent.on_cancel([&] { ++parent_runs; });
    CancelRegistration on_child = child.on_cancel([&] { ++child_runs; });
    CancelRegistration removed = child.on_cancel([&] { ++removed_runs; });
    removed.reset();

    parent.cancel();
    parent.cancel();
    child.cancel();
    EXPECT_EQ(parent_runs, 1);
    EXPECT_EQ(child_runs, 1);
    EXPECT_EQ(removed_runs, 0);

    // On a cancelled token the callback runs at once, before on_cancel returns.
    int late_runs = 0;
    CancelRegistration late = child.on_cancel([&] { ++late_runs; });
    EXPECT_EQ(late_runs, 1);
    late.reset();
    EXPECT_EQ(late_runs, 1);
}

TEST(CancellationToken, ConcurrentCancelsRunEachCallbackOnce) {
    for (int round = 0; round < 20; ++round) {
        CancellationToken token;
        std::atomic<int> runs{0};
        std::vector<CancelRegistration> registrations;
        for (int i = 0; i < 8; ++i)
            registrations.push_back(token.on_cancel([&] { ++runs; }));
        std::latch start(4);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                token.cancel();
            });
        }
        threads.clear();
        EXPECT_EQ(runs.load(), 8);
    }
}

TEST(CancellationToken, WaitReturnsWhenCancelledFromAnotherThread) {
    CancellationToken token;
    std::jthread canceller([token] { token.cancel(); });
    EXPECT_TRUE(token.wait_until(kNoDeadline));
    EXPECT_TRUE(token.wait_for(0s));

    CancellationToken idle;
    EXPECT_FALSE(idle.wait_for(5ms));
    EXPECT_FALSE(idle.wait_until(Instant()));
}

TEST(CancellationToken, UnregisteringWaitsForACallbackRunningOnAnotherThread) {
    CancellationToken token;
    std::latch callback_entered(1);
    std::latch release_callback(1);
    std::atomic<bool> callback_done{false};
    std::optional<CancelRegistration> registration;
    registration.emplace(token.on_cancel([&] {
        callback_entered.count_down();
        release_callback.wait();
        callback_done = true;
    }));

    std::jthread canceller([&] { token.cancel(); });
    callback_entered.wait();

    std::atomic<bool> unregistering{false};
    std::atomic<bool> done_when_unregistered{false};
    std::jthread unregisterer([&] {
        unregistering = true;
        registration.reset();
        done_when_unregistered = callback_done.load();
    });
    while (!unregistering)
        std::this_thread::yield();
    release_callback.count_down();
    unregisterer.join();
    EXPECT_TRUE(done_when_unregistered);
}

TEST(CancellationToken, UnregisteringFromInsideTheCallbackDoesNotWait) {
    CancellationToken token;
    std::optional<CancelRegistration> registration;
    bool ran = false;
    registration.emplace(token.on_cancel([&] {
        registration.reset();
        ran = true;
    }));
    std::jthread canceller([&] { token.cancel(); });
    canceller.join();
    EXPECT_TRUE(ran);
}

TEST(CancellationToken, DroppedChildrenLeaveTheParentUsable) {
    CancellationToken parent;
    for (int i = 0; i < 1000; ++i)
        (void)parent.child();
    CancellationToken kept = parent.child();
    std::jthread canceller([parent] { parent.cancel(); });
    EXPECT_TRUE(kept.wait_until(kNoDeadline));
}

}  // namespace
}  // namespace praxle
