// The reset of a job sent back to its worker and the decisions on direct jobs: which rows they
// change and how a refusal is worded.

#include "praxle/storage/team_decisions.hpp"

#include <string>

#include <gtest/gtest.h>

#include "praxle/storage/chat.hpp"
#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;

// A refusal's text; anything else in brackets with its display text.
std::string refusal(const StorageError& error) {
    return error.kind == StorageError::Kind::Refused ? error.message : "(" + error.display() + ")";
}

class TeamDecisionsTest : public testing::StorageTest {
  protected:
    void SetUp() override {
        add_workspace("w1");
        add_provider("p1");
        session = ok(insert_session(conn, "w1", "p1", "leader", "chat", SessionMode::Chat,
                                    Access::Agent, {}))
                      .id;
        message = ok(insert_message(conn, session, ChatRole::Assistant, "", false)).id;
    }
    std::string job(const std::string& status, int tries = 1, int used = 0,
                    std::optional<std::string> decision = std::nullopt, int direct = 0) {
        const std::string id = "job-" + std::to_string(++jobs);
        ok(
            conn.execute("INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, "
                         "category, summary, arguments, status, created_at) VALUES (?1, ?2, ?3, "
                         "?1, 'team_delegate', 'read', 's', '{}', 'done', 't')",
                         {id, session, message}));
        ok(conn.execute(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, "
            "status, tries, used, decision, direct, result, latency_ms, finished_at, "
            "collected, created_at) VALUES (?1, ?2, 'review_diff', 'p1', 'worker', ?3, "
            "?4, ?5, ?6, ?7, '{}', 9, 'f', 1, 't')",
            {id, session, status, tries, used, decision, direct}));
        return id;
    }
    std::string session, message;
    int jobs = 0;
};

TEST_F(TeamDecisionsTest, ResetRefusalsFollowTheJobsState) {
    const struct {
        std::string id;
        std::string refusal;
    } cases[] = {
        {job("done", 1, 1), "has already been decided"},
        {job("done", 1, 0, "rejected"), "has already been decided"},
        {job("done", 2), "has already been reworked once"},
        {job("running"), "is not finished"},
        {job("failed"), "is not finished"},
    };
    for (const auto& c : cases) {
        auto reset = reset_team_job_for_rework(conn, c.id, "f");
        ASSERT_FALSE(reset) << c.id;
        EXPECT_EQ(refusal(reset.error()), "job " + c.id + " " + c.refusal);
    }
    EXPECT_EQ(refusal(reset_team_job_for_rework(conn, "nope", "f").error()),
              "(stored value is invalid: team job nope vanished)");

    ok(record_trust_event(conn, "p1", "worker", JobType::ReviewDiff, TrustEvent::Accepted));
    const std::string id = job("done");
    const TeamJob after = ok(reset_team_job_for_rework(conn, id, " f "));
    EXPECT_EQ(after.status, "running");
    EXPECT_EQ(after.tries, 2u);
    EXPECT_EQ(after.result, std::nullopt);
    EXPECT_EQ(after.latency_ms, std::nullopt);
    EXPECT_FALSE(after.collected);
    EXPECT_EQ(ok(load_trust_record(conn, "p1", "worker", JobType::ReviewDiff))->streak, 0u);
}

TEST_F(TeamDecisionsTest, DirectDecisionsChangeOnlyWhatTheyMay) {
    const std::string open = job("done", 1, 0, std::nullopt, 1);
    ok(decide_direct_team_job(conn, open, DirectDecision::TestsFailed));
    TeamJob stored = ok(reload_team_job(conn, open));
    EXPECT_EQ(stored.decision, "accepted");
    EXPECT_TRUE(stored.failed_tests);
    EXPECT_FALSE(stored.used);
    for (DirectDecision again :
         {DirectDecision::TestsFailed, DirectDecision::Accept, DirectDecision::Reject}) {
        EXPECT_EQ(refusal(decide_direct_team_job(conn, open, again).error()),
                  "job " + open + " cannot be reviewed that way now");
    }
    EXPECT_EQ(ok(load_trust_record(conn, "p1", "worker", JobType::ReviewDiff))->failed_tests, 1u);
    EXPECT_EQ(refusal(decide_direct_team_job(conn, "nope", DirectDecision::Accept).error()),
              "(stored value is invalid: team job nope vanished)");
}

}  // namespace
}  // namespace praxle::storage
