#include "praxle/base/broadcast_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace praxle {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastError::Kind;

const Deadline kNow = Instant();
Deadline guard() {
    return deadline_after(30s);
}

TEST(BroadcastQueue, ALaggingSubscriberIsToldOnceAndResumesAtTheOldestKept) {
    BroadcastQueue<int> queue(256);
    CancellationToken token;
    auto subscription = queue.subscribe();
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(queue.send(i), 1u);

    auto lag = subscription.receive(token, kNow);
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error().kind, Kind::lagged);
    EXPECT_EQ(lag.error().missed, 44u);
    for (int expected = 44; expected < 300; ++expected) {
        auto value = subscription.receive(token, kNow);
        ASSERT_TRUE(value.has_value()) << expected;
        ASSERT_EQ(*value, expected);
    }
    EXPECT_EQ(subscription.receive(token, kNow).error().kind, Kind::timed_out);
}

TEST(BroadcastQueue, SubscribersSeeOnlyWhatIsSentWhileTheyListen) {
    BroadcastQueue<std::string> queue(4);
    CancellationToken token;
    EXPECT_EQ(queue.send("nobody listens"), 0u);

    auto first = queue.subscribe();
    EXPECT_EQ(queue.send("a"), 1u);
    auto second = queue.subscribe();
    EXPECT_EQ(queue.subscriber_count(), 2u);
    EXPECT_EQ(queue.send("b"), 2u);

    EXPECT_EQ(first.receive(token, kNow).value(), "a");
    EXPECT_EQ(first.receive(token, kNow).value(), "b");
    EXPECT_EQ(second.receive(token, kNow).value(), "b");

    { auto gone = std::move(second); }
    EXPECT_EQ(queue.subscriber_count(), 1u);
    { auto gone = std::move(first); }
    EXPECT_EQ(queue.send("dropped"), 0u);
    auto late = queue.subscribe();
    EXPECT_EQ(queue.send("c"), 1u);
    EXPECT_EQ(late.receive(token, kNow).value(), "c");
}

TEST(BroadcastQueue, ClosingLetsSubscribersReadWhatIsLeft) {
    BroadcastQueue<int> queue(8);
    CancellationToken token;
    auto subscription = queue.subscribe();
    queue.send(1);
    queue.close();
    EXPECT_EQ(queue.send(2), 0u);
    EXPECT_EQ(subscription.receive(token, guard()).value(), 1);
    EXPECT_EQ(subscription.receive(token, guard()).error().kind, Kind::closed);
}

TEST(BroadcastQueue, TheTokenIsCheckedFirstAndWakesAWaitingReceive) {
    BroadcastQueue<int> queue(8);
    auto subscription = queue.subscribe();
    queue.send(1);
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(subscription.receive(cancelled, guard()).error().kind, Kind::cancelled);

    CancellationToken token;
    EXPECT_EQ(subscription.receive(token, kNow).value(), 1);
    std::jthread canceller([token] { token.cancel(); });
    EXPECT_EQ(subscription.receive(token, guard()).error().kind, Kind::cancelled);
}

TEST(BroadcastQueue, AReaderOnAnotherThreadGetsEverythingInOrderOrIsToldWhatItMissed) {
    constexpr std::uint64_t kValues = 5000;
    BroadcastQueue<std::uint64_t> queue(16);
    CancellationToken token;
    auto subscription = queue.subscribe();
    std::jthread sender([&] {
        for (std::uint64_t i = 0; i < kValues; ++i)
            queue.send(i);
        queue.close();
    });
    std::uint64_t expected = 0;
    for (;;) {
        auto value = subscription.receive(token, guard());
        if (value) {
            ASSERT_EQ(*value, expected);
            ++expected;
        } else if (value.error().kind == Kind::lagged) {
            expected += value.error().missed;
        } else {
            ASSERT_EQ(value.error().kind, Kind::closed);
            break;
        }
    }
    EXPECT_EQ(expected, kValues);
}

}  // namespace
}  // namespace praxle
