// The leader's worker roster gathered from the team setup, the trust records and the team
// runtime on a real database, and kept for the rest of a reply.
#include "workers/leader_roster.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/team_runtime_ops.hpp"
#include "team/tests/team_job_fixture.hpp"

namespace praxle::desktop {
namespace {

using J = JobType;

class LeaderRoster : public testing::TeamJobFixture {
  protected:
    // The leader's chat: model p/model in the workspace.
    TeamChat chat() {
        return TeamChat{.model = {"p", "model"}, .has_workspace = true, .cancel = {}};
    }
};

TEST_F(LeaderRoster, OnlyTheLeaderWithAnotherWorkerGetsOne) {
    EXPECT_EQ(gather_leader_roster(chat(), state()), std::nullopt);
    set_team({"model"});
    EXPECT_EQ(gather_leader_roster(chat(), state()), std::nullopt);

    exec(
        "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('p', 'w1', 'b'), "
        "('q', 'w2', 'c')");
    exec(
        "INSERT INTO model_profiles (provider_id, model_id, nickname, assigned_jobs, "
        "direct_edits) VALUES ('p', 'w1', 'Scout', '[\"review_diff\"]', 1)");
    exec(
        "INSERT INTO trust_records (provider_id, model_id, job_type, level, total_latency_ms, "
        "timed_runs, share) VALUES ('p', 'w1', 'summarize_file', 'trusted', 3000, 2, 100), "
        "('p', 'w1', 'review_diff', 'probation', 0, 0, 50), "
        "('p', 'model', 'review_diff', 'trusted', 0, 0, 100)");
    add_entry("j1", TeamJobRunning{}, std::nullopt, J::ReviewDiff, "w1");
    add_entry("j2", TeamJobDone{}, std::nullopt, J::SummarizeFile, "model");

    auto roster = gather_leader_roster(chat(), state());
    ASSERT_TRUE(roster);
    ASSERT_EQ(roster->size(), 2u);
    const WorkerEntry& scout = (*roster)[0];
    EXPECT_EQ(scout.model_id, "w1");
    EXPECT_EQ(scout.nickname, "Scout");
    EXPECT_TRUE(scout.busy);
    EXPECT_TRUE(scout.direct_edits);
    EXPECT_EQ(scout.assigned, std::vector<JobType>{J::ReviewDiff});
    EXPECT_EQ(scout.trust, (std::vector<std::pair<JobType, TrustLevel>>{
                               {J::ReviewDiff, TrustLevel::Probation},
                               {J::SummarizeFile, TrustLevel::Trusted}}));
    EXPECT_EQ(scout.times,
              (std::vector<std::pair<JobType, std::uint32_t>>{{J::SummarizeFile, 1500}}));
    EXPECT_EQ(scout.shares, (std::vector<std::pair<JobType, std::uint8_t>>{{J::ReviewDiff, 50}}));
    const WorkerEntry& other = (*roster)[1];
    EXPECT_EQ(other.provider_id, "q");
    EXPECT_FALSE(other.busy);
    EXPECT_TRUE(other.trust.empty());

    // No workspace, or another model: none.
    TeamChat loose = chat();
    loose.has_workspace = false;
    EXPECT_EQ(gather_leader_roster(loose, state()), std::nullopt);
    TeamChat someone = chat();
    someone.model.model_id = "w1";
    EXPECT_EQ(gather_leader_roster(someone, state()), std::nullopt);
}

TEST_F(LeaderRoster, TheFirstTurnsRosterIsKeptForTheReply) {
    set_team({"w1"});
    SetOnce<std::vector<WorkerEntry>> kept;
    auto first = reply_roster(chat(), state(), commands.executor, kept);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    // Provider p's server does not answer: offline, as the reply began.
    EXPECT_TRUE((*first)[0].offline);
    EXPECT_FALSE((*first)[0].busy);
    add_entry("j", TeamJobRunning{}, std::nullopt, J::SummarizeFile, "w1");
    auto second = reply_roster(chat(), state(), commands.executor, kept);
    EXPECT_EQ(second, first);
    // The chat stops leading: no roster at this turn, whatever was kept.
    exec("DELETE FROM team_leader");
    EXPECT_EQ(reply_roster(chat(), state(), commands.executor, kept), std::nullopt);
}

}  // namespace
}  // namespace praxle::desktop
