// The trust step, trust records, and team records with their decisions.

#include "praxle/storage/team.hpp"

#include <gtest/gtest.h>

#include "praxle/storage/chat.hpp"
#include "praxle/storage/trust.hpp"
#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;
using V = std::vector<std::string>;
using L = TrustLevel;
using E = TrustEvent;

TEST(TrustStep, Table) {
    const struct {
        TrustState from;
        E event;
        bool pinned;
        TrustState to;
    } cases[] = {
        {{3, 100, L::Probation}, E::Accepted, false, {4, 100, L::Probation}},
        {{4, 100, L::Probation}, E::Accepted, false, {0, 100, L::Trusted}},
        {{14, 80, L::Trusted}, E::Accepted, false, {0, 80, L::Autonomous}},
        {{13, 80, L::Trusted}, E::Accepted, false, {14, 80, L::Trusted}},
        {{9, 50, L::Untrusted}, E::Accepted, false, {10, 50, L::Untrusted}},
        {{40, 50, L::Autonomous}, E::Accepted, false, {41, 50, L::Autonomous}},
        {{3, 60, L::Trusted}, E::AcceptedAfterRework, false, {0, 60, L::Trusted}},
        {{3, 100, L::Autonomous}, E::RejectedByLeader, false, {0, 50, L::Trusted}},
        {{3, 100, L::Trusted}, E::RejectedByLeader, false, {0, 50, L::Probation}},
        {{3, 100, L::Untrusted}, E::RejectedByLeader, false, {0, 50, L::Probation}},
        {{3, 100, L::Autonomous}, E::RejectedByUser, false, {0, 50, L::Probation}},
        {{3, 25, L::Trusted}, E::FailedTests, false, {0, 12, L::Trusted}},
        {{3, 12, L::Trusted}, E::InvalidAnswer, false, {0, 10, L::Trusted}},
        {{3, 10, L::Trusted}, E::Overran, false, {0, 10, L::Trusted}},
        {{3, 25, L::Trusted}, E::Declined, false, {3, 25, L::Trusted}},
        {{4, 100, L::Probation}, E::Accepted, true, {4, 100, L::Probation}},
        {{3, 100, L::Autonomous}, E::RejectedByUser, true, {3, 100, L::Autonomous}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step_trust(c.from, c.event, c.pinned), c.to)
            << static_cast<int>(c.event) << " from streak " << c.from.streak;
    }
    TrustState s;
    for (int i = 0; i < 3; ++i)
        s = step_trust(s, E::InvalidAnswer, false);
    EXPECT_EQ(s.share, 12);
    EXPECT_EQ(step_trust(s, E::Overran, false).share, 10);
}

class TeamTest : public testing::StorageTest {
  protected:
    void SetUp() override {
        add_workspace("w1");
        add_provider("p1");
        session = ok(insert_session(conn, "w1", "p1", "leader", "chat", SessionMode::Chat,
                                    Access::Agent, {}))
                      .id;
        message = ok(insert_message(conn, session, ChatRole::Assistant, "", false)).id;
    }
    // A team job row with its team_delegate action, as team runs write them.
    std::string job(const std::string& status, int tries = 1, bool direct = false,
                    const char* changed = "[]") {
        const std::string id = "job-" + std::to_string(++jobs);
        ok(
            conn.execute("INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, "
                         "category, summary, "
                         "arguments, status, created_at) VALUES (?1, ?2, ?3, ?1, 'team_delegate', "
                         "'read', 's', '{}', 'done', 't')",
                         {id, session, message}));
        ok(
            conn.execute("INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, "
                         "status, tries, direct, "
                         "changed_files, created_at) VALUES (?1, ?2, 'code_task', 'p1', 'worker', "
                         "?3, ?4, ?5, ?6, 't')",
                         {id, session, status, tries, direct, changed}));
        return id;
    }
    std::optional<TrustRecord> trust() {
        auto records = ok(load_trust_records(conn));
        if (records.empty())
            return std::nullopt;
        return records.front();
    }
    std::string session, message;
    int jobs = 0;
};

TEST_F(TeamTest, TrustEventsCreateStepAndCount) {
    ok(record_trust_event(conn, "p1", "worker", JobType::CodeTask, E::Accepted));
    auto r = trust().value();
    EXPECT_EQ(r.level, L::Probation);
    EXPECT_EQ(r.streak, 1u);
    EXPECT_EQ(r.share, 100);
    EXPECT_EQ(r.accepted_by_leader, 1u);
    for (int i = 0; i < 4; ++i)
        ok(record_trust_event(conn, "p1", "worker", JobType::CodeTask, E::Accepted));
    r = trust().value();
    EXPECT_EQ(r.level, L::Trusted);
    EXPECT_EQ(r.streak, 0u);
    EXPECT_EQ(r.accepted_by_leader, 5u);

    ok(record_trust_event(conn, "p1", "worker", JobType::CodeTask, E::InvalidAnswer));
    EXPECT_EQ(trust()->share, 50);
    EXPECT_EQ(trust()->invalid, 0u) << "the run counts of team runs are not touched";
    const auto before = trust();
    ok(record_trust_event(conn, "p1", "worker", JobType::CodeTask, E::Declined));
    EXPECT_EQ(trust(), before);

    exec("UPDATE trust_records SET pinned_by_user = 1");
    ok(record_trust_event(conn, "p1", "worker", JobType::CodeTask, E::RejectedByLeader));
    EXPECT_EQ(trust()->level, L::Trusted);
    EXPECT_EQ(trust()->share, 50);
    EXPECT_EQ(trust()->rejected_by_leader, 1u) << "counters grow on a pinned record";

    ok(record_trust_event(conn, "gone", "worker", JobType::CodeTask, E::Accepted));
    EXPECT_EQ(count("trust_records"), 1) << "an event for a deleted provider writes nothing";

    ok(record_trust_event(conn, "p1", "fresh", JobType::ReviewDiff, E::Declined));
    EXPECT_EQ(count("trust_records WHERE model_id = 'fresh' AND share = 100 AND streak = 0"), 1);
}

TEST_F(TeamTest, TrustRecordReadingClampsAndSkips) {
    exec(
        "INSERT INTO trust_records (provider_id, model_id, job_type, total_latency_ms, timed_runs, "
        "share) VALUES "
        "('p1', 'm', 'write_unit_test', 2500, 2, 5), ('p1', 'm', 'code_task', 5, 2, 300), "
        "('p1', 'm', 'review_diff', 9, 0, 100), ('p1', 'm', 'translate', 0, 0, 100)");
    ::testing::internal::CaptureStderr();
    const auto records = ok(load_trust_records(conn));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "skipping unreadable trust record row: unknown job type \"translate\"\n");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].job_type, JobType::CodeTask)
        << "job types come in the text order of their words";
    EXPECT_EQ(records[0].avg_latency_ms, std::optional<std::uint32_t>(2));
    EXPECT_EQ(records[0].share, 100);
    EXPECT_EQ(records[1].avg_latency_ms, std::nullopt);
    EXPECT_EQ(records[2].job_type, JobType::WriteUnitTest);
    EXPECT_EQ(records[2].avg_latency_ms, std::optional<std::uint32_t>(1250));
    EXPECT_EQ(records[2].share, 10);

    exec(
        "PRAGMA ignore_check_constraints = 1; UPDATE trust_records SET level = 'expert' WHERE "
        "job_type = 'code_task';"
        "PRAGMA ignore_check_constraints = 0;");
    auto refused = record_trust_event(conn, "p1", "m", JobType::CodeTask, E::Accepted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "stored value is invalid: unknown trust level \"expert\"");
}

TEST_F(TeamTest, AcceptingRecordsTheRightEventOnce) {
    const std::string first_try = job("done", 1), reworked = job("done", 2),
                      running = job("running");
    EXPECT_TRUE(ok(accept_team_job(conn, first_try)));
    EXPECT_EQ(trust()->streak, 1u);
    EXPECT_TRUE(ok(accept_team_job(conn, reworked)));
    EXPECT_EQ(trust()->streak, 0u) << "accepted after rework restarts the streak";
    EXPECT_EQ(trust()->accepted_by_leader, 2u);
    EXPECT_FALSE(ok(accept_team_job(conn, first_try)));
    EXPECT_EQ(trust()->accepted_by_leader, 2u);
    EXPECT_EQ(accept_team_job(conn, running).error().display(),
              "job " + running + " cannot be accepted now");
    EXPECT_EQ(accept_team_job(conn, "nope").error().display(),
              "stored value is invalid: team job nope vanished");
}

TEST_F(TeamTest, DecisionIsAtomicWithItsTrustEvent) {
    const std::string j = job("done");
    exec(
        "CREATE TRIGGER no_trust BEFORE UPDATE ON trust_records BEGIN SELECT RAISE(ABORT, 'trust "
        "store failed'); END");
    auto failed = accept_team_job(conn, j);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "trust store failed");
    EXPECT_EQ(texts("SELECT quote(decision) || used FROM team_jobs"), V{"NULL0"});
    EXPECT_EQ(count("trust_records"), 0) << "the record inserted inside the transaction went too";
    EXPECT_FALSE(conn.in_transaction());
    exec("DROP TRIGGER no_trust");
    EXPECT_TRUE(ok(accept_team_job(conn, j)));
}

TEST_F(TeamTest, DecidingAndMarking) {
    const std::string a = job("done"), b = job("done"), c = job("done");
    auto word = decide_team_job(conn, a, "accepted");
    EXPECT_EQ(word.error().display(), "\"accepted\" is not a decision to record");
    EXPECT_EQ(texts("SELECT quote(decision) FROM team_jobs WHERE id = '" + a + "'"), V{"NULL"});

    ok(decide_team_job(conn, a, "rejected"));
    EXPECT_EQ(trust()->rejected_by_leader, 1u);
    EXPECT_EQ(decide_team_job(conn, a, "discarded").error().display(),
              "job " + a + " has already been decided");
    EXPECT_EQ(mark_team_job_tests_failed(conn, a).error().display(),
              "job " + a + " has not been accepted");

    ok(mark_team_job_user_rejected(conn, b));
    ok(mark_team_job_user_rejected(conn, b));
    EXPECT_EQ(trust()->rejected_by_user, 1u);
    ok(decide_team_job(conn, b, "rejected"));
    EXPECT_EQ(trust()->rejected_by_leader, 1u) << "no second penalty after the user's";

    ok(accept_team_job(conn, c));
    ok(mark_team_job_tests_failed(conn, c));
    EXPECT_EQ(trust()->failed_tests, 1u);
    EXPECT_EQ(mark_team_job_tests_failed(conn, c).error().display(),
              "tests failure for job " + c + " is already noted");
}

TEST_F(TeamTest, JobListsAndUnreadableRows) {
    const std::string decided = job("done"), open = job("done"),
                      direct_done = job("done", 1, true, "[]"),
                      direct_changed = job("failed", 1, true, "[\"a.rs\"]");
    ok(decide_team_job(conn, decided, "discarded"));
    V open_ids;
    for (const auto& j : ok(load_open_team_jobs(conn, session)))
        open_ids.push_back(j.id);
    EXPECT_EQ(open_ids, (V{open, direct_changed}));
    EXPECT_EQ(ok(load_team_job(conn, direct_changed))->changed_files, V{"a.rs"});

    exec("UPDATE team_jobs SET job_type = 'translate' WHERE id = '" + direct_done + "'");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ok(load_direct_team_jobs(conn, session)).size(), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "skipping unreadable team job row: unknown job type \"translate\"\n");
    EXPECT_EQ(load_team_job(conn, direct_done).error().display(),
              "stored value is invalid: unknown job type \"translate\"");
    exec("UPDATE team_jobs SET job_type = 'code_task', owned_files = 'x' WHERE id = '" +
         direct_done + "'");
    EXPECT_EQ(
        load_team_job(conn, direct_done).error().message.rfind("invalid owned_files \"x\": ", 0),
        0u);
    EXPECT_EQ(reload_team_job(conn, "nope").error().display(),
              "stored value is invalid: team job nope vanished");
}

TEST_F(TeamTest, MembersProfilesAndNameClashes) {
    add_provider("p2");
    EXPECT_EQ(ok(load_team_setup(conn)), TeamSetup{});
    exec(
        "INSERT INTO team_workers VALUES ('p2', 'w2', '2025-01-02'), ('p1', 'w1', '2025-01-01');"
        "INSERT INTO model_profiles VALUES ('p1', 'helper', 'Coder', NULL, 0), ('p2', 'x', NULL, "
        "'[]', 1), "
        "('p2', 'y', NULL, 'summary', 0);");
    EXPECT_EQ(ok(load_team_members(conn)), (std::vector<ModelRef>{{"p1", "w1"}, {"p2", "w2"}}));
    exec("INSERT INTO team_leader VALUES (1, 'p1', 'lead')");
    EXPECT_EQ(ok(load_team_members(conn)).front(), (ModelRef{"p1", "lead"}));

    ::testing::internal::CaptureStderr();
    const auto profiles = ok(load_model_profiles(conn));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[1].assigned_jobs,
              std::optional<std::vector<JobType>>(std::vector<JobType>{}));
    EXPECT_EQ(
        log.rfind("skipping unreadable model profile row: invalid assigned_jobs \"summary\": ", 0),
        0u)
        << log;

    EXPECT_EQ(check_team_name_clash(conn, {"p2", "CODER"}).error().display(),
              "CODER is helper's nickname; change that nickname first");
    ok(check_team_name_clash(conn, {"p1", "w1"}));  // already a member: profiles are not read
    exec("INSERT INTO model_profiles VALUES ('p2', 'coder', NULL, NULL, 0)");
    exec("UPDATE model_profiles SET model_id = 'Coder' WHERE model_id = 'helper'");
    ok(check_team_name_clash(conn, {"p2", "coder"}));

    EXPECT_EQ(ok(prune_model_profile(conn, {"p1", "Coder"})), 0);
    EXPECT_EQ(ok(prune_model_profile(conn, {"p2", "coder"})), 1);
}

TEST_F(TeamTest, InterruptingSettlesCutOffJobs) {
    const std::string delegated_done = job("done"), delegated_running = job("running"),
                      accepted = job("done"), direct_changed = job("failed", 1, true, "[\"a\"]"),
                      direct_running = job("running", 1, true);
    ok(accept_team_job(conn, accepted));
    EXPECT_EQ(ok(interrupt_running_team_jobs(conn)), 2);
    auto state = [&](const std::string& id) {
        return texts(
                   "SELECT status || ',' || COALESCE(decision, 'NULL') || ',' || (finished_at IS "
                   "NOT NULL) "
                   "FROM team_jobs WHERE id = '" +
                   id + "'")
            .at(0);
    };
    EXPECT_EQ(state(delegated_done), "done,discarded,0");
    EXPECT_EQ(state(delegated_running), "interrupted,discarded,1");
    EXPECT_EQ(state(accepted), "done,accepted,0");
    EXPECT_EQ(state(direct_changed), "failed,unreviewed,0");
    EXPECT_EQ(state(direct_running), "interrupted,unreviewed,1");
    EXPECT_EQ(trust()->accepted_by_leader, 1u) << "the recovery records no trust event";
}

}  // namespace
}  // namespace praxle::storage
