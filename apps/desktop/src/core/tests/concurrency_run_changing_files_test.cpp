// Direct team jobs of two chats claiming one workspace at the same moment: one claim wins, the
// other is refused, and a writer that registers meanwhile never gets in beside the winner.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_registry.hpp"
#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

constexpr int kRounds = 200;

TEST(RunChangingFilesStress, OneClaimWinsAWorkspace) {
    for (int round = 0; round < kRounds; ++round) {
        testing::StateFixture fixture;
        AppState& state = *fixture.state;
        for (const char* key : {"job:a", "job:b"}) {
            RunInput job{.provider_id = "p",
                         .workspace_id = "w",
                         .task_id = std::nullopt,
                         .may_change_files = false,
                         .team_job = true};
            ASSERT_TRUE(register_run(state, key, job).has_value());
        }
        std::atomic<bool> go{false};
        std::atomic<int> claims{0};
        std::atomic<bool> writer_in{false};
        auto claim = [&](const char* key, const char* chat) {
            while (!go.load()) {
            }
            if (mark_run_changing_files(state, key, chat))
                claims.fetch_add(1);
        };
        std::thread first(claim, "job:a", "chat-a");
        std::thread second(claim, "job:b", "chat-b");
        std::thread writer([&] {
            while (!go.load()) {
            }
            RunInput reply{.provider_id = "p",
                           .workspace_id = "w",
                           .task_id = std::nullopt,
                           .may_change_files = true,
                           .team_job = false};
            writer_in = register_run(state, "chat-c", reply).has_value();
        });
        go = true;
        first.join();
        second.join();
        writer.join();
        // Either the writer came first and both claims were refused, or one claim won and the
        // writer was kept out.
        if (writer_in)
            EXPECT_EQ(claims.load(), 0) << "round " << round;
        else
            EXPECT_EQ(claims.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace praxle::desktop
