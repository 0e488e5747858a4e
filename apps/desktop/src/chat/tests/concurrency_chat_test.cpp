// The lock order of the message listings, seen from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "chat/chat_commands.hpp"
#include "core/state.hpp"
#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

using testing::StateFixture;

// Whether `mutex` is held by another thread: try it until it is found busy or the guard runs out.
bool seen_held(std::mutex& mutex) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!mutex.try_lock())
            return true;
        mutex.unlock();
        std::this_thread::yield();
    }
    return false;
}

TEST(ChatLocks, AListingHoldsTheLiveRepliesWhileItWaitsForTheDatabase) {
    StateFixture fixture(true);
    AppState& state = *fixture.state;
    std::unique_lock database(state.db.mutex);
    std::thread page([&] { EXPECT_TRUE(list_message_page(state, "chat", {}, {})); });
    EXPECT_TRUE(seen_held(state.live_replies.mutex));
    database.unlock();
    page.join();

    database.lock();
    std::thread listing([&] { EXPECT_TRUE(list_messages(state, "chat")); });
    EXPECT_TRUE(seen_held(state.live_replies.mutex));
    database.unlock();
    listing.join();
}

}  // namespace
}  // namespace praxle::desktop
