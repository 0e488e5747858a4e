// The slot wait of a job's run, one pass at a time with the clock moved by the test: the limits,
// the runs that count on a server, the moves to other candidates and the blocked time.
#include <atomic>
#include <barrier>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "praxle/storage/settings.hpp"
#include "team/tests/team_run_fixture.hpp"

namespace praxle::desktop {
namespace {

using std::chrono::seconds;
using testing::TeamRunFixture;

class SlotWaitTest : public TeamRunFixture {
  protected:
    SlotWaitTest() {
        for (const char* id : {"w1", "w2", "w3", "w4", "w5"})
            f.exec(
                "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
                "VALUES (?1, ?1, 'open_ai_compatible', 'http://127.0.0.1:9/v1', 'loopback', "
                "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
                {id});
    }

    void settings(std::uint32_t max_per_provider, std::uint32_t team_max_jobs) {
        DatabaseLock lock = state().db.lock();
        auto stored = storage::load_settings(lock.connection());
        ASSERT_TRUE(stored);
        stored->queue.max_per_provider = max_per_provider;
        stored->team_max_jobs = team_max_jobs;
        ASSERT_TRUE(storage::save_settings(lock.connection(), *stored));
    }

    // Every model is on the team unless named here.
    std::function<bool(const storage::ModelRef&)> on_team() {
        return [this](const storage::ModelRef& m) { return !off_team.contains(m.model_id); };
    }

    // A run of another chat (or a job) on the provider.
    void busy(const std::string& key, const std::string& provider) {
        ASSERT_TRUE(register_run(state(), key, testing::provider_run(provider)));
    }

    // A team job of this application already running on the worker, with its registry entry.
    void running_job(const std::string& provider, const std::string& model) {
        JobRunInput other = add_job(JobType::SummarizeFile, provider, model);
        state().team_runtime.with([&](TeamRuntimeData& runtime) {
            set_job_state(runtime, other.job_id, TeamJobRunning{}, "t");
        });
        busy(job_run_key(other.task.id), provider);
    }

    WorkerCandidate candidate(const std::string& provider, const std::string& model,
                              std::optional<std::uint8_t> share = std::nullopt) {
        WorkerCandidate c;
        c.worker = {provider, model};
        if (share) {
            storage::TrustRecord trust;
            trust.provider_id = provider;
            trust.model_id = model;
            trust.share = *share;
            c.trust = trust;
        }
        return c;
    }

    std::set<std::string> off_team;
};

TEST_F(SlotWaitTest, LimitsAreReadWithinTheirBounds) {
    struct Case {
        std::uint32_t per_provider, team_jobs;
        SlotLimits limits;
    };
    for (const Case& c : {Case{0, 0, {1, 1}}, Case{2, 3, {2, 3}}, Case{1, 20, {1, 8}}}) {
        settings(c.per_provider, c.team_jobs);
        EXPECT_EQ(read_slot_limits(state()), c.limits);
    }
}

TEST_F(SlotWaitTest, AFreeSlotIsTakenOnTheJobsOwnWorker) {
    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    // The leader chat's own run never counts against its workers.
    busy(chat.id, "w1");
    SlotWait wait(state(), input, on_team());
    auto pass = wait.pass();
    ASSERT_TRUE(std::holds_alternative<SlotWait::Taken>(pass));
    EXPECT_FALSE(std::get<SlotWait::Taken>(pass).candidate);
    auto entry = state().runs.find(job_run_key(input.task.id));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->provider_id, "w1");
    EXPECT_EQ(entry->task_id, input.task.id);
    EXPECT_TRUE(entry->team_job);
    EXPECT_FALSE(snapshot_of(*entry).is_task);
    EXPECT_TRUE(std::holds_alternative<TeamJobRunning>(*entry_state(input.job_id)));
}

TEST_F(SlotWaitTest, OtherRunsOnTheServerCountUnlessTheyWaitForSomeoneElse) {
    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    busy("other-chat", "w1");
    SlotWait wait(state(), input, on_team());
    EXPECT_TRUE(std::holds_alternative<SlotWait::Waiting>(wait.pass()));
    {
        ApprovalWaitGuard asking = mark_awaiting_approval(state(), "other-chat");
        WorkersWaitGuard waiting = mark_waiting_on_workers(state(), "other-chat");
        EXPECT_EQ(count_server_runs(state(), "w1", chat.id), 0U);
    }
    EXPECT_EQ(count_server_runs(state(), "w1", chat.id), 1U);
    {
        WorkersWaitGuard waiting = mark_waiting_on_workers(state(), "other-chat");
        EXPECT_TRUE(std::holds_alternative<SlotWait::Taken>(wait.pass()));
    }
}

TEST_F(SlotWaitTest, TheJobLimitCountsRunningJobsOfEveryChat) {
    settings(4, 1);
    running_job("w2", "m2");
    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    SlotWait wait(state(), input, on_team());
    EXPECT_TRUE(std::holds_alternative<SlotWait::Waiting>(wait.pass()));
}

TEST_F(SlotWaitTest, WaitingBehindAChatEndsTheJobAfterTenMinutes) {
    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    busy("other-chat", "w1");
    SlotWait wait(state(), input, on_team());
    EXPECT_TRUE(std::holds_alternative<SlotWait::Waiting>(wait.pass()));
    f.fixture.clock.advance(seconds(599));
    EXPECT_TRUE(std::holds_alternative<SlotWait::Waiting>(wait.pass()));
    f.fixture.clock.advance(std::chrono::milliseconds(1));
    auto pass = wait.pass();
    ASSERT_TRUE(std::holds_alternative<TeamToolFailure>(pass));
    EXPECT_EQ(std::get<TeamToolFailure>(pass),
              (TeamToolFailure{"the worker's server was busy with other work (not this team's "
                               "jobs) for 10 minutes, so the job never started; the job itself "
                               "was fine",
                               TeamFailureCode::ServerBusy}));
}

TEST_F(SlotWaitTest, WaitingBehindOwnTeamJobsIsNeverServerBusy) {
    running_job("w1", "m0");
    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    SlotWait wait(state(), input, on_team());
    for (int minute = 0; minute < 20; ++minute) {
        EXPECT_TRUE(std::holds_alternative<SlotWait::Waiting>(wait.pass()));
        f.fixture.clock.advance(seconds(60));
    }
    EXPECT_TRUE(std::holds_alternative<SlotWait::Waiting>(wait.pass()));
}

TEST_F(SlotWaitTest, AFitWorkerMovesOnlyToUnmarkedCandidatesWithTheFullShare) {
    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    busy("other-chat", "w1");
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        mark_server(runtime, "w2", state().clock.now() - seconds(100));
    });
    running_job("w5", "m5");
    input.candidates = {candidate("w2", "m2"), candidate("w3", "m3", 50), candidate("w5", "m5"),
                        candidate("w4", "m4")};
    SlotWait wait(state(), input, on_team());
    auto pass = wait.pass();
    ASSERT_TRUE(std::holds_alternative<SlotWait::Taken>(pass));
    EXPECT_EQ(std::get<SlotWait::Taken>(pass).candidate, std::optional<std::size_t>(3));
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        EXPECT_EQ(runtime.jobs[0].provider_id, "w4");
        EXPECT_EQ(runtime.jobs[0].model_id, "m4");
    });
}

TEST_F(SlotWaitTest, AWorkerOffTheTeamMovesToAnyFreeCandidate) {
    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        mark_server(runtime, "w2", state().clock.now() - seconds(100));
    });
    input.candidates = {candidate("w2", "m2", 50), candidate("w3", "m3")};
    off_team = {"m1"};
    SlotWait wait(state(), input, on_team());
    auto pass = wait.pass();
    ASSERT_TRUE(std::holds_alternative<SlotWait::Taken>(pass));
    EXPECT_EQ(std::get<SlotWait::Taken>(pass).candidate, std::optional<std::size_t>(0));
}

TEST_F(SlotWaitTest, AWaitEndsWhenNobodyIsLeftOrTheJobIsGone) {
    struct Case {
        const char* name;
        std::function<void(JobRunInput&)> change;
        TeamToolFailure failure;
    };
    const std::vector<Case> cases = {
        {"no worker left",
         [&](JobRunInput& input) {
             input.candidates = {candidate("w2", "m2")};
             off_team = {"m1", "m2"};
         },
         {"the team changed while the job waited, and no worker it could go to is left; "
          "delegate it again",
          TeamFailureCode::NoEligibleWorker}},
        {"dropped",
         [&](JobRunInput& input) {
             state().team_runtime.with(
                 [&](TeamRuntimeData& runtime) { runtime.dropped.insert(input.job_id); });
         },
         {"the job was dropped", TeamFailureCode::Cancelled}},
        {"forgotten",
         [&](JobRunInput& input) {
             state().team_runtime.with(
                 [&](TeamRuntimeData& runtime) { forget_team_job(runtime, input.job_id); });
         },
         {"the job was dropped", TeamFailureCode::Cancelled}},
        {"cancelled",
         [](JobRunInput& input) { input.cancel.cancel(); },
         {"stopped", TeamFailureCode::Cancelled}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        off_team.clear();
        JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
        busy("chat-of-" + input.job_id, "w1");
        c.change(input);
        SlotWait wait(state(), input, on_team());
        auto pass = wait.pass();
        ASSERT_TRUE(std::holds_alternative<TeamToolFailure>(pass));
        EXPECT_EQ(std::get<TeamToolFailure>(pass), c.failure);
    }
}

TEST_F(SlotWaitTest, TwoRunsNeverTakeTheLastSlot) {
    for (int round = 0; round < 20; ++round) {
        JobRunInput a = add_job(JobType::SummarizeFile, "w1", "m1");
        JobRunInput b = add_job(JobType::SummarizeFile, "w1", "m2");
        SlotWait wait_a(state(), a, on_team());
        SlotWait wait_b(state(), b, on_team());
        std::barrier start(2);
        std::atomic<int> taken{0};
        auto run = [&](SlotWait& wait) {
            start.arrive_and_wait();
            if (std::holds_alternative<SlotWait::Taken>(wait.pass()))
                ++taken;
        };
        std::thread first(run, std::ref(wait_a));
        std::thread second(run, std::ref(wait_b));
        first.join();
        second.join();
        EXPECT_EQ(taken.load(), 1);
        (void)unregister_run(state(), job_run_key(a.task.id));
        (void)unregister_run(state(), job_run_key(b.task.id));
        state().team_runtime.with([&](TeamRuntimeData& runtime) {
            forget_team_job(runtime, a.job_id);
            forget_team_job(runtime, b.job_id);
        });
    }
}

}  // namespace
}  // namespace praxle::desktop
