// Registrations of team jobs from many threads at once: a file goes to exactly one job.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/team_runtime_ops.hpp"

namespace praxle::desktop {
namespace {

TEST(ConcurrencyTeamRuntime, TwoJobsNeverShareAFile) {
    TeamRuntime runtime;
    constexpr int kJobs = 8;
    std::atomic<int> won{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kJobs; ++i) {
            threads.emplace_back([&, i] {
                TeamJobEntry entry;
                entry.job_id = "job-" + std::to_string(i);
                entry.session_id = "chat";
                entry.workspace_id = "ws";
                entry.state = TeamJobWaiting{"Box"};
                // Each wants its own file and the shared one, in either order.
                std::vector<std::string> paths = {"own-" + std::to_string(i), "shared.js"};
                if (i % 2 == 1)
                    std::swap(paths[0], paths[1]);
                const bool ok = runtime.with([&](TeamRuntimeData& data) {
                    return static_cast<bool>(
                        register_team_job(data, std::move(entry), "ws", "chat", paths));
                });
                won += ok ? 1 : 0;
            });
        }
    }
    EXPECT_EQ(won.load(), 1);
    runtime.with([&](TeamRuntimeData& data) {
        ASSERT_EQ(data.jobs.size(), 1u);
        const std::string& winner = data.jobs[0].job_id;
        EXPECT_EQ(data.file_locks["ws"].size(), 2u);
        EXPECT_EQ(data.file_locks["ws"].at("shared.js"), winner);
        EXPECT_EQ(data.lock_owners.size(), 1u);
    });
}

}  // namespace
}  // namespace praxle::desktop
