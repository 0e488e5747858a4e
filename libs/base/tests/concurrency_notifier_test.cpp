#include "praxle/base/notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "praxle/test_support/wait.hpp"

namespace praxle {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// A deadline already passed: the wait looks once and returns.
const Deadline kNow = Instant();
// Only a guard against a hang; the waits below return long before.
Deadline guard() {
    return deadline_after(30s);
}

TEST(Notifier, AStoredWakeUpIsConsumedByALaterWait) {
    Notifier notifier;
    CancellationToken token;
    notifier.notify_one();
    notifier.notify_one();  // still one permit
    EXPECT_EQ(notifier.wait(token, guard()), WakeReason::notified);
    EXPECT_EQ(notifier.wait(token, kNow), WakeReason::timed_out);
}

TEST(Notifier, NotifyOneWakesAWaitingThreadAndKeepsNothing) {
    Notifier notifier;
    CancellationToken token;
    WakeReason reason = WakeReason::timed_out;
    std::jthread waiter([&] { reason = notifier.wait(token, guard()); });
    ASSERT_TRUE(wait_until("one waiting thread", [&] { return notifier.waiter_count() == 1; }));
    notifier.notify_one();
    waiter.join();
    EXPECT_EQ(reason, WakeReason::notified);
    EXPECT_EQ(notifier.wait(token, kNow), WakeReason::timed_out);
}

TEST(Notifier, NotifyOneWakesOneWaiterAtATime) {
    Notifier notifier;
    CancellationToken token;
    std::atomic<int> woken{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (notifier.wait(token, guard()) == WakeReason::notified)
                ++woken;
        });
    }
    ASSERT_TRUE(wait_until("2 waiting threads", [&] { return notifier.waiter_count() == 2; }));
    notifier.notify_one();
    ASSERT_TRUE(wait_until("one thread to wake", [&] { return woken == 1; }));
    EXPECT_EQ(notifier.waiter_count(), 1u);
    notifier.notify_one();
    waiters.clear();
    EXPECT_EQ(woken, 2);
}

TEST(Notifier, WakeAllWakesCurrentWaitersOnly) {
    Notifier notifier;
    CancellationToken token;
    std::vector<WakeReason> reasons(3, WakeReason::timed_out);
    std::vector<std::jthread> waiters;
    for (auto& reason : reasons) {
        waiters.emplace_back([&] { reason = notifier.wait(token, guard()); });
    }
    ASSERT_TRUE(wait_until("3 waiting threads", [&] { return notifier.waiter_count() == 3; }));
    notifier.notify_waiters();
    waiters.clear();
    for (WakeReason reason : reasons)
        EXPECT_EQ(reason, WakeReason::notified);

    // Nothing is kept for a waiter that comes later.
    EXPECT_EQ(notifier.wait(token, kNow), WakeReason::timed_out);
    EXPECT_EQ(notifier.waiter_count(), 0u);
}

TEST(Notifier, AWaiterRegisteredBeforeTheNotifyIsNeverLost) {
    Notifier notifier;
    CancellationToken token;
    const Notifier::Ticket ticket = notifier.ticket();
    notifier.notify_waiters();  // between the ticket and the wait, as when re-checking
    EXPECT_EQ(notifier.wait(ticket, token, kNow), WakeReason::notified);
    EXPECT_EQ(notifier.wait(notifier.ticket(), token, kNow), WakeReason::timed_out);
}

TEST(Notifier, RegisterBeforeRecheckNeverMissesAChange) {
    // The run-change pattern: ticket, re-check the condition, wait.
    Notifier notifier;
    CancellationToken token;
    std::atomic<int> changes{0};
    constexpr int kChanges = 2000;
    std::jthread waiter([&] {
        for (;;) {
            const Notifier::Ticket ticket = notifier.ticket();
            if (changes.load() == kChanges)
                return;
            ASSERT_EQ(notifier.wait(ticket, token, guard()), WakeReason::notified);
        }
    });
    for (int i = 0; i < kChanges; ++i) {
        ++changes;
        notifier.notify_waiters();
    }
}

TEST(Notifier, WakeOneNeverLosesAKick) {
    // The scheduler pattern: look at the work, then wait for the next kick.
    Notifier notifier;
    CancellationToken token;
    std::atomic<int> work{0};
    constexpr int kWork = 2000;
    std::jthread waiter([&] {
        while (work.load() < kWork) {
            ASSERT_EQ(notifier.wait(token, guard()), WakeReason::notified);
        }
    });
    for (int i = 0; i < kWork; ++i) {
        ++work;
        notifier.notify_one();
    }
}

TEST(Notifier, TheTokenIsCheckedFirst) {
    Notifier notifier;
    CancellationToken cancelled;
    cancelled.cancel();
    notifier.notify_one();
    EXPECT_EQ(notifier.wait(cancelled, guard()), WakeReason::cancelled);
    // The permit is still there for a waiter whose token is live.
    CancellationToken live;
    EXPECT_EQ(notifier.wait(live, kNow), WakeReason::notified);
}

TEST(Notifier, CancellingTheTokenWakesTheWaiter) {
    Notifier notifier;
    CancellationToken parent;
    WakeReason reason = WakeReason::notified;
    std::jthread waiter([&, token = parent.child()] { reason = notifier.wait(token, guard()); });
    ASSERT_TRUE(wait_until("one waiting thread", [&] { return notifier.waiter_count() == 1; }));
    parent.cancel();
    waiter.join();
    EXPECT_EQ(reason, WakeReason::cancelled);
    EXPECT_EQ(notifier.waiter_count(), 0u);
}

TEST(Notifier, DeadlinePasses) {
    Notifier notifier;
    CancellationToken token;
    EXPECT_EQ(notifier.wait(token, deadline_after(5ms)), WakeReason::timed_out);
    EXPECT_EQ(wake_reason_word(WakeReason::timed_out), "timed out");
}

}  // namespace
}  // namespace praxle
