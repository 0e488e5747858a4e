// team_config through the command table, against the team tables of a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/tests/command_fixture.hpp"

namespace praxle::desktop {
namespace {

class TeamConfigTest : public ::testing::Test {
  protected:
    void exec(std::string_view sql) {
        DatabaseLock lock = commands.state().db.lock();
        ASSERT_TRUE(lock->execute(sql, {}));
    }
    testing::CommandFixture commands;
};

TEST_F(TeamConfigTest, AnEmptyTeamHasEveryMember) {
    testing::Answer answer = commands.call("team_config");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"leader":null,"workers":[],"profiles":[]})");
}

TEST_F(TeamConfigTest, WritesTheLeaderWorkersAndProfilesInOrder) {
    exec(
        "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
        "('p', 'Local', 'open_ai_compatible', 'http://127.0.0.1:1/v1', 'loopback', "
        "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')");
    exec("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p', 'lead')");
    exec(
        "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES "
        "('p', 'w2', '2025-01-02T00:00:00.000Z'), ('p', 'w1', '2025-01-03T00:00:00.000Z')");
    exec(
        "INSERT INTO model_profiles (provider_id, model_id, nickname, assigned_jobs, "
        "direct_edits) VALUES ('p', 'w1', 'Ada', '[\"code_task\",\"review_diff\"]', 1), "
        "('p', 'lead', NULL, NULL, 1)");
    testing::Answer answer = commands.call("team_config");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(
        answer.json,
        R"({"leader":{"provider_id":"p","model_id":"lead"},)"
        R"("workers":[{"provider_id":"p","model_id":"w2"},{"provider_id":"p","model_id":"w1"}],)"
        R"("profiles":[{"provider_id":"p","model_id":"lead","nickname":null,)"
        R"("assigned_jobs":null,"direct_edits":true},)"
        R"({"provider_id":"p","model_id":"w1","nickname":"Ada",)"
        R"("assigned_jobs":["code_task","review_diff"],"direct_edits":true}]})");
}

}  // namespace
}  // namespace praxle::desktop
