#include "praxle/base/one_shot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace praxle {
namespace {

using namespace std::chrono_literals;

const Deadline kNow = Instant();
Deadline guard() {
    return deadline_after(30s);
}

TEST(OneShot, DeliversOneValueAcrossThreads) {
    auto [sender, receiver] = make_one_shot<std::string>();
    CancellationToken token;
    std::jthread answering([sender = std::move(sender)]() mutable {
        EXPECT_TRUE(sender.send("approved").has_value());
    });
    auto value = receiver.wait(token, guard());
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "approved");
    // Taken once: afterwards the cell is closed.
    EXPECT_EQ(receiver.wait(token, kNow).error(), RecvError::closed);
}

TEST(OneShot, ADroppedSenderWakesTheReceiverWithClosed) {
    auto [sender, receiver] = make_one_shot<bool>();
    std::optional<OneShotSender<bool>> held(std::move(sender));
    CancellationToken token;
    std::jthread dropping([&] { held.reset(); });
    auto answer = receiver.wait(token, guard());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), RecvError::closed);
    EXPECT_EQ(recv_error_text(answer.error()), "closed without an answer");
}

TEST(OneShot, SendingToADroppedReceiverHandsTheValueBack) {
    auto [sender, receiver] = make_one_shot<std::unique_ptr<int>>();
    EXPECT_FALSE(sender.is_closed());
    { auto dropped = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    auto result = sender.send(std::make_unique<int>(7));
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(*result.error(), 7);
    // A sender sends once.
    EXPECT_FALSE(sender.send(std::make_unique<int>(8)).has_value());
}

TEST(OneShot, TheTokenIsCheckedBeforeTheValue) {
    auto [sender, receiver] = make_one_shot<int>();
    ASSERT_TRUE(sender.send(5).has_value());
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(receiver.wait(cancelled, guard()).error(), RecvError::cancelled);
    CancellationToken live;
    EXPECT_EQ(receiver.wait(live, kNow).value(), 5);
}

TEST(OneShot, CancelAndDeadlineEndTheWait) {
    auto [sender, receiver] = make_one_shot<int>();
    CancellationToken token;
    EXPECT_EQ(receiver.wait(token, deadline_after(5ms)).error(), RecvError::timed_out);

    std::jthread canceller([token] { token.cancel(); });
    EXPECT_EQ(receiver.wait(token, guard()).error(), RecvError::cancelled);
    EXPECT_FALSE(sender.is_closed());
}

}  // namespace
}  // namespace praxle
