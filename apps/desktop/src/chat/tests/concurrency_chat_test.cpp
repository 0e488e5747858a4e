// The lock order of the message listings, seen from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "chat/chat_commands.hpp"
#include "core/state.hpp"
#include "core/tests/state_fixture.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::desktop {
namespace {

using testing::StateFixture;

// Whether another thread holds the live-reply table: look until it is found busy.
::testing::AssertionResult seen_held(const LiveReplies& live) {
    return test_support::wait_until("another thread to hold the live replies",
                                    [&] { return live.locked_elsewhere(); });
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
