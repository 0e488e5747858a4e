// The lock order of the message listings, seen from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "chat/chat_commands.hpp"
#include "core/state.hpp"
#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

using testing::StateFixture;

// Whether another thread holds the live-reply table: look until it is found busy or the guard
// runs out.
bool seen_held(const LiveReplies& live) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (live.locked_elsewhere())
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(ChatLocks, AListingHoldsTheLiveRepliesWhileItWaitsForTheDatabase) {
    StateFixture fixture(true);
    AppState& state = *fixture.state;
    std::optional<DatabaseLock> database;
    database.emplace(state.db);
    std::thread page([&] { EXPECT_TRUE(list_message_page(state, "chat", {}, {})); });
    EXPECT_TRUE(seen_held(state.live_replies));
    database.reset();
    page.join();

    database.emplace(state.db);
    std::thread listing([&] { EXPECT_TRUE(list_messages(state, "chat")); });
    EXPECT_TRUE(seen_held(state.live_replies));
    database.reset();
    listing.join();
}

}  // namespace
}  // namespace praxle::desktop
