// Messages queued while a reply ends: every accepted message is read by the reply (or reported
// as unread when it stops), none is lost, and refused ones are never stored.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_registry.hpp"
#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

constexpr int kRounds = 200;
constexpr int kQueuers = 4;
constexpr int kMessagesPerQueuer = 20;

struct Chat {
    // The stored messages, guarded by the database mutex like the real table.
    std::vector<int> stored;
    std::size_t read = 0;  // messages the reply has read
};

// One model turn: what the real loop does at the start of a turn (read the stored messages under
// the registry and database locks, recompute the queued flag).
void take_turn(AppState& state, Chat& chat, std::set<int>& seen) {
    state.runs.set_queued_message_from("chat", [&] {
        DatabaseLock db = state.db.lock();
        while (chat.read < chat.stored.size())
            seen.insert(chat.stored[chat.read++]);
        return false;
    });
}

TEST(RunRegistryStress, NoAcceptedMessageIsLostWhileAReplyEnds) {
    for (int round = 0; round < kRounds; ++round) {
        testing::StateFixture fixture;
        AppState& state = *fixture.state;
        ASSERT_TRUE(register_run(state, "chat", testing::provider_run("p")));
        Chat chat;
        const bool stops = round % 2 == 1;  // odd rounds stop (cancelled) instead of ending

        std::atomic<bool> go{false};
        std::vector<std::vector<int>> accepted(kQueuers);
        std::vector<std::thread> queuers;
        for (int q = 0; q < kQueuers; ++q) {
            queuers.emplace_back([&, q] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < kMessagesPerQueuer; ++i) {
                    int id = q * 1000 + i;
                    auto outcome = queue_into_run(state, "chat", [&](storage::Database&) {
                        chat.stored.push_back(id);
                        return true;
                    });
                    if (outcome == QueueOutcome::Stored)
                        accepted[static_cast<std::size_t>(q)].push_back(id);
                }
            });
        }

        std::set<int> seen;
        bool unread_reported = false;
        go.store(true);
        for (int turn = 0;; ++turn) {
            take_turn(state, chat, seen);
            if (stops && turn == 2) {
                mark_run_closing(state, "chat");
                unread_reported = run_has_queued_message(state, "chat");
                unregister_run(state, "chat");
                break;
            }
            if (!close_run_unless_queued(state, "chat").go_on)
                break;
        }
        for (auto& t : queuers)
            t.join();

        std::set<int> all_accepted;
        for (const auto& ids : accepted)
            all_accepted.insert(ids.begin(), ids.end());
        std::set<int> stored(chat.stored.begin(), chat.stored.end());
        EXPECT_EQ(stored, all_accepted) << "round " << round << ": a refused message was stored";
        if (stops) {
            bool unread = seen.size() < all_accepted.size();
            EXPECT_TRUE(!unread || unread_reported) << "round " << round;
        } else {
            EXPECT_EQ(seen, all_accepted) << "round " << round << ": an accepted message was lost";
        }
    }
}

}  // namespace
}  // namespace praxle::desktop
