// The leader's side of team jobs: team_delegate, team_wait and team_review as the reply loop runs
// them, and the settlement of a chat's jobs.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "praxle/storage/settings.hpp"
#include "reply/team_jobs.hpp"
#include "team/leader_tools.hpp"
#include "team/tests/team_run_fixture.hpp"

namespace praxle::desktop {
namespace {

using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ScriptedReply;
using test_support::ServerFlavor;
using testing::TeamRunFixture;

class TeamToolsTest : public TeamRunFixture {
  protected:
    TeamToolsTest() {
        FakeModel model;
        model.id = "m1";
        model.context_length = 32768;
        w1.set_models({model});
        add_worker_provider("w1", w1, "m1");
        ScriptedReply reply;
        reply.content = {R"({"summary":"the menu file"})"};
        w1.set_reply(reply);
    }

    struct Finished {
        std::string status, result, model_result, error;
    };
    Finished action(const std::string& id) {
        return Finished{
            f.query<std::string>("SELECT status FROM tool_actions WHERE id = ?1", {id}),
            f.query<std::string>("SELECT COALESCE(result, '') FROM tool_actions WHERE id = ?1",
                                 {id}),
            f.query<std::string>(
                "SELECT COALESCE(model_result, '') FROM tool_actions WHERE id = ?1", {id}),
            f.query<std::string>("SELECT COALESCE(error, '') FROM tool_actions WHERE id = ?1",
                                 {id})};
    }

    // Runs one planned team tool call of the reply on a fresh action.
    std::pair<std::string, TeamToolResult> run(ReplyRequest& request,
                                               agent::PlannedPayload payload) {
        const std::string id = add_action();
        storage::ToolAction stored;
        stored.id = id;
        agent::PlannedAction planned;
        planned.payload = std::move(payload);
        TeamToolResult result = run_team_tool(request, state(), stored, planned);
        return {id, result};
    }

    void set_job(const std::string& id, TeamJobState job_state) {
        state().team_runtime.with([&](TeamRuntimeData& runtime) {
            set_job_state(runtime, id, std::move(job_state), "t");
        });
    }

    FakeModelServer w1{ServerFlavor::Vllm};
};

TEST_F(TeamToolsTest, ADelegationThatWaitsFinishesWithTheJobsResult) {
    auto request = f.start(chat);
    agent::JobSpec spec;
    spec.job_type = JobType::SummarizeFile;
    spec.instructions = "Summarize it";
    spec.wait = true;
    auto [id, result] = run(*request, agent::DelegatePayload{spec});
    EXPECT_FALSE(result.cancelled);
    Finished done = action(id);
    EXPECT_EQ(done.status, "done");
    EXPECT_TRUE(done.result.starts_with("m1 on w1 box · ")) << done.result;
    EXPECT_TRUE(done.model_result.starts_with("Job " + id + " (summarize_file) done by m1"))
        << done.model_result;
    EXPECT_EQ(request->delegated_jobs.load(), 1U);
    // The wait left the reply's run as it found it.
    EXPECT_FALSE(state().runs.find(chat.id)->waiting_on_workers);

    spec.wait = false;
    auto [background, unused] = run(*request, agent::DelegatePayload{spec});
    (void)unused;
    EXPECT_EQ(action(background).model_result,
              "Job " + background +
                  " started in the background. Carry on with other work, and collect its result "
                  "with team_wait.");
    EXPECT_EQ(action(background).result, "Started in the background");
    wait_until_finished(background);
}

TEST_F(TeamToolsTest, SparingDelegationRefusesAThirdJobInOneReply) {
    {
        DatabaseLock lock = state().db.lock();
        auto settings = storage::load_settings(lock.connection());
        settings->team_delegation = TeamDelegation::Light;
        ASSERT_TRUE(storage::save_settings(lock.connection(), *settings));
    }
    auto request = f.start(chat);
    request->delegated_jobs = 2;
    agent::JobSpec spec;
    spec.job_type = JobType::SummarizeFile;
    auto [id, result] = run(*request, agent::DelegatePayload{spec});
    Finished refused = action(id);
    EXPECT_EQ(refused.status, "failed");
    EXPECT_EQ(refused.model_result,
              "Error (refused): the user asked for sparing delegation: at most 2 jobs in a reply. "
              "Do this part yourself");
    EXPECT_EQ(refused.error,
              "the user asked for sparing delegation: at most 2 jobs in a reply. Do this part "
              "yourself");
    EXPECT_FALSE(job_row(id));
}

TEST_F(TeamToolsTest, TeamWaitReportsCollectedOpenAndGoneJobs) {
    JobRunInput done = add_job(JobType::SummarizeFile, "w1", "m1");
    JobRunInput failed = add_job(JobType::SummarizeFile, "w1", "m1");
    JobRunInput running = add_job(JobType::SummarizeFile, "w1", "m1");
    JobRunInput waiting = add_job(JobType::SummarizeFile, "w1", "m1");
    JobRunInput discarded = add_job(JobType::SummarizeFile, "w1", "m1");
    set_job(done.job_id, TeamJobDone{"line", "the summary text"});
    set_job(failed.job_id, TeamJobFailed{{"it broke", TeamFailureCode::Failed, false}});
    set_job(running.job_id, TeamJobRunning{});
    f.exec("UPDATE team_jobs SET decision = 'discarded' WHERE id = ?1", {discarded.job_id});
    state().team_runtime.with(
        [&](TeamRuntimeData& runtime) { forget_team_job(runtime, discarded.job_id); });

    const std::vector<std::string> ids = {done.job_id,    failed.job_id,    running.job_id,
                                          waiting.job_id, discarded.job_id, "never-started"};
    auto collected = mark_jobs_collected(state(), chat.id, ids);
    TeamWaitReport report = build_team_wait_report(state(), chat.id, ids, collected);
    EXPECT_EQ(report.model_text,
              "the summary text\n\n"
              "job " +
                  failed.job_id +
                  ": Error (failed): it broke\n\n"
                  "job " +
                  running.job_id +
                  ": still running on m1 (not failed) — call team_wait again to collect it\n"
                  "job " +
                  waiting.job_id +
                  ": waiting for a slot on w1 box (not failed) — call team_wait again to collect "
                  "it\n"
                  "job " +
                  discarded.job_id +
                  ": dropped by a Mode or access change (or a restart); do that piece yourself\n"
                  "job never-started: not open; it was already collected, or never started");
    EXPECT_EQ(report.count_line, "2 finished, 1 still running, 1 waiting for a slot");
}

TEST_F(TeamToolsTest, TeamWaitWithoutJobsAnswersAtOnce) {
    auto request = f.start(chat);
    auto [id, result] = run(*request, agent::WaitPayload{{}, 120});
    Finished waited = action(id);
    EXPECT_EQ(waited.model_result, "No jobs are open.");
    EXPECT_EQ(waited.result, "No open jobs");
}

TEST_F(TeamToolsTest, TeamWaitReturnsWhenTheFirstJobFinishes) {
    JobRunInput slow = add_job(JobType::SummarizeFile, "w1", "m1");
    JobRunInput quick = add_job(JobType::SummarizeFile, "w1", "m1");
    set_job(slow.job_id, TeamJobRunning{});
    auto request = f.start(chat);
    std::thread finish([&] {
        // The quick job finishes while team_wait waits for it.
        EXPECT_TRUE(test_support::wait_until(
            "team_wait to wait", [&] { return state().run_changed.waiter_count() > 0; }));
        set_job(quick.job_id, TeamJobDone{"line", "quick result"});
        state().run_changed.notify_waiters();
    });
    auto [id, result] = run(*request, agent::WaitPayload{{}, 120});
    finish.join();
    Finished waited = action(id);
    EXPECT_EQ(waited.model_result,
              "quick result\n\njob " + slow.job_id +
                  ": still running on m1 (not failed) — call team_wait again to collect it");
    EXPECT_EQ(waited.result, "1 finished, 1 still running");
}

// ---- Rework through the real engine ----

// Each try's finish moves the job's task: a job sent back ends with its task finished again,
// whatever its second try gives.
TEST_F(TeamToolsTest, AReworkedJobsTaskEndsWithItsSecondTry) {
    const std::string arguments =
        R"({"job_type":"summarize_file","instructions":"Summarise a.txt","inputs":{"files":["a.txt"]}})";
    f.tools->plans["team_delegate"] = [](std::string_view, Access, Approval) {
        agent::PlannedAction planned;
        planned.tool = agent::Tool::TeamDelegate;
        agent::JobSpec spec;
        spec.job_type = JobType::SummarizeFile;
        spec.instructions = "Summarise a.txt";
        planned.payload = agent::DelegatePayload{spec};
        return Expected<agent::PlannedAction, agent::ToolError>(std::move(planned));
    };
    const struct {
        const char* second_answer;
        const char* task_status;
        const char* last_note;
        const char* job_status;
    } cases[] = {
        {R"({"summary":"the second summary"})", "completed", "result returned to the leader",
         "done"},
        {"not an answer", "failed", "the answer did not match the job's schema", "invalid"},
    };
    auto request = f.start(chat);
    for (const auto& c : cases) {
        w1.set_reply_handler([&](const test_support::RecordedRequest& sent_request) {
            ScriptedReply reply;
            const bool again = sent_request.body.find("sent your answer back") != std::string::npos;
            reply.content = {again ? c.second_answer : R"({"summary":"first"})"};
            return reply;
        });
        agent::JobSpec spec;
        spec.job_type = JobType::SummarizeFile;
        spec.instructions = "Summarise a.txt";
        spec.wait = true;
        auto [job, delegated] = run(*request, agent::DelegatePayload{spec});
        (void)delegated;
        ASSERT_EQ(action(job).status, "done") << action(job).model_result;
        f.exec("UPDATE tool_actions SET arguments = ?2 WHERE id = ?1", {job, arguments});
        const std::string task =
            f.query<std::string>("SELECT task_id FROM team_jobs WHERE id = ?1", {job});
        EXPECT_EQ(f.query<std::string>("SELECT status FROM tasks WHERE id = ?1", {task}),
                  "completed");

        auto [sent, unused] =
            run(*request, agent::ReviewPayload{job, agent::ReviewDecision::Rework, "say more"});
        (void)unused;
        ASSERT_EQ(action(sent).model_result,
                  "job " + job + " sent back (try 2 of 2); collect it with team_wait");
        auto [waited, collected] = run(*request, agent::WaitPayload{{job}, 120});
        (void)collected;
        EXPECT_EQ(f.query<std::string>("SELECT status FROM team_jobs WHERE id = ?1", {job}),
                  c.job_status)
            << action(waited).model_result;

        // The task moved with the second try, and its events end with that move.
        EXPECT_EQ(f.query<std::string>("SELECT status FROM tasks WHERE id = ?1", {task}),
                  c.task_status);
        EXPECT_EQ(f.query<std::string>(
                      "SELECT from_status || ' -> ' || to_status || ': ' || note FROM task_events "
                      "WHERE task_id = ?1 ORDER BY rowid DESC LIMIT 1",
                      {task}),
                  std::string("running -> ") + c.task_status + ": " + c.last_note);
        EXPECT_FALSE(state().runs.find_task_run(task)) << c.task_status;
        if (std::string_view(c.job_status) == "done") {
            auto [accepted, unused2] =
                run(*request, agent::ReviewPayload{job, agent::ReviewDecision::Accept, {}});
            (void)unused2;
            EXPECT_EQ(action(accepted).model_result, "job " + job + " accepted");
            EXPECT_EQ(f.query<std::string>("SELECT status FROM tasks WHERE id = ?1", {task}),
                      "completed");
        }
    }
}

// ---- team_review through an engine the test scripts ----

class TeamReviewTest : public TeamToolsTest {
  protected:
    TeamReviewTest() {
        auto engine = std::make_shared<TeamEngine>();
        engine->explain_review_refusal = [this](const storage::TeamJob&, ReviewDecision) {
            return refusal;
        };
        engine->review = [this](AppState&, std::string_view id,
                                ReviewDecision decision) -> Expected<void, TeamToolFailure> {
            calls.push_back(std::string(id) + ":" + std::to_string(static_cast<int>(decision)));
            return {};
        };
        engine->run_tool = run_leader_team_tool;
        engine->rework =
            [this](App&, AppState&, const LeaderReply& reply, const storage::TeamJob& job,
                   std::string_view feedback) -> Expected<std::uint32_t, TeamToolFailure> {
            calls.push_back("rework:" + job.id + ":" + std::string(feedback) + ":" +
                            std::string(to_word(reply.access)));
            return 2U;
        };
        f.app.manage(engine);
    }

    std::optional<std::string> refusal;
    std::vector<std::string> calls;
};

// A rework runs with the access the chat's tool calls are planned with: the stored access read
// afresh, never above the one the reply began with, and ask under plan.
TEST_F(TeamReviewTest, ReworkRunsWithTheAccessOfTheChatsToolCalls) {
    const struct {
        const char* access;
        const char* approval;
        const char* passed;
    } cases[] = {
        {"edit", "auto", "edit"}, {"agent", "auto", "edit"}, {"ask", "auto", "ask"},
        {"edit", "plan", "ask"},  {"none", "plan", "none"},
    };
    JobRunInput job = add_job(JobType::SummarizeFile, "w1", "m1");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.access) + " " + c.approval);
        const char* update = "UPDATE chat_sessions SET access = ?2, approval = ?3 WHERE id = ?1";
        f.exec(update, {chat.id, "edit", "auto"});
        auto request = f.start(chat);
        f.exec(update, {chat.id, c.access, c.approval});
        auto [rework, unused] =
            run(*request, agent::ReviewPayload{job.job_id, agent::ReviewDecision::Rework, "again"});
        (void)unused;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "rework:" + job.job_id + ":again:" + c.passed);
        (void)unregister_run(state(), chat.id);
    }
}

TEST_F(TeamReviewTest, ReviewDecisionsAreCheckedInTheirOrderAndWorded) {
    auto request = f.start(chat);
    JobRunInput job = add_job(JobType::SummarizeFile, "w1", "m1");
    set_job(job.job_id, TeamJobDone{"line", "text"});

    // Another chat's job, or none.
    auto [missing, r0] =
        run(*request, agent::ReviewPayload{"nope", agent::ReviewDecision::Accept, {}});
    EXPECT_EQ(action(missing).model_result,
              "Error (not_found): job nope is not one of this chat's jobs");

    // Not collected yet: the run still holds it, then it is gone.
    auto [early, r1] =
        run(*request, agent::ReviewPayload{job.job_id, agent::ReviewDecision::Accept, {}});
    EXPECT_EQ(action(early).model_result,
              "Error (refused): job " + job.job_id +
                  " has a result you have not read; collect it with team_wait first");
    (void)mark_jobs_collected(state(), chat.id, std::nullopt);

    // The engine's own phrase.
    refusal = "has already been decided";
    auto [decided, r2] =
        run(*request, agent::ReviewPayload{job.job_id, agent::ReviewDecision::Reject, {}});
    EXPECT_EQ(action(decided).model_result,
              "Error (refused): job " + job.job_id + " has already been decided");
    refusal.reset();
    EXPECT_TRUE(calls.empty());

    // Rework: the feedback is handed over whole and shown cut at 60 characters.
    const std::string feedback(61, 'x');
    auto [rework, r3] =
        run(*request, agent::ReviewPayload{job.job_id, agent::ReviewDecision::Rework, feedback});
    EXPECT_EQ(action(rework).result, "Sent back to m1: " + std::string(60, 'x') + "…");
    EXPECT_EQ(action(rework).model_result,
              "job " + job.job_id + " sent back (try 2 of 2); collect it with team_wait");
    EXPECT_EQ(calls.back(), "rework:" + job.job_id + ":" + feedback + ":edit");

    auto [accept, r4] =
        run(*request, agent::ReviewPayload{job.job_id, agent::ReviewDecision::Accept, {}});
    EXPECT_EQ(action(accept).model_result, "job " + job.job_id + " accepted");
    EXPECT_EQ(action(accept).result, "Accepted m1's summarize_file");
    EXPECT_FALSE(entry_state(job.job_id));

    f.exec("UPDATE team_jobs SET used = 1 WHERE id = ?1", {job.job_id});
    const std::size_t before = calls.size();
    auto [again, r5] =
        run(*request, agent::ReviewPayload{job.job_id, agent::ReviewDecision::Accept, {}});
    EXPECT_EQ(action(again).model_result,
              "job " + job.job_id + " is already accepted: applying it recorded that");
    EXPECT_EQ(calls.size(), before);

    auto [tests, r6] =
        run(*request, agent::ReviewPayload{job.job_id, agent::ReviewDecision::TestsFailed, {}});
    EXPECT_EQ(action(tests).model_result, "noted; fix the failure yourself");
    EXPECT_EQ(action(tests).result, "Tests failed after m1's change");
}

// ---- Settling a chat's jobs ----

TEST_F(TeamToolsTest, SettlingEndsEveryJobOfTheChat) {
    EXPECT_FALSE(settle_session_jobs(state(), chat.id, false));
    JobRunInput summary = add_job(JobType::SummarizeFile, "w1", "m1");
    set_job(summary.job_id, TeamJobRunning{});
    JobRunInput proposal = add_job(JobType::CodeTask, "w1", "m1", {"src/a.js"});
    set_job(proposal.job_id, TeamJobDone{"line", "text"});
    f.exec("UPDATE team_jobs SET status = 'done' WHERE id = ?1", {proposal.job_id});
    JobRunInput direct = add_job(JobType::CodeTask, "w1", "m1", {"src/b.js"});
    set_job(direct.job_id, TeamJobRunning{});
    f.exec("UPDATE team_jobs SET direct = 1 WHERE id = ?1", {direct.job_id});
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        for (TeamJobEntry& entry : runtime.jobs)
            if (entry.job_id == direct.job_id)
                entry.direct = true;
    });

    EXPECT_TRUE(settle_session_jobs(state(), chat.id, false));
    EXPECT_TRUE(summary.cancel.is_cancelled());
    EXPECT_TRUE(direct.cancel.is_cancelled());
    EXPECT_FALSE(entry_state(summary.job_id));
    EXPECT_FALSE(entry_state(proposal.job_id));
    EXPECT_EQ(job_row(proposal.job_id)->decision, std::optional<std::string>("discarded"));
    // The direct job keeps its entry and locks until its run stops.
    EXPECT_TRUE(entry_state(direct.job_id));
    EXPECT_EQ(job_row(direct.job_id)->decision, std::optional<std::string>("unreviewed"));
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        EXPECT_TRUE(runtime.dropped.contains(direct.job_id));
        EXPECT_TRUE(runtime.lock_owners.contains(direct.job_id));
        EXPECT_FALSE(runtime.lock_owners.contains(proposal.job_id));
    });
}

TEST_F(TeamToolsTest, SettlingChangingJobsOnlyLeavesReadingJobsAndDirectRuns) {
    JobRunInput summary = add_job(JobType::SummarizeFile, "w1", "m1");
    set_job(summary.job_id, TeamJobRunning{});
    JobRunInput test = add_job(JobType::WriteUnitTest, "w1", "m1", {"tests/a_test.js"});
    set_job(test.job_id, TeamJobRunning{});
    JobRunInput direct = add_job(JobType::CodeTask, "w1", "m1", {"src/b.js"});
    set_job(direct.job_id, TeamJobRunning{});
    f.exec("UPDATE team_jobs SET direct = 1 WHERE id = ?1", {direct.job_id});

    EXPECT_TRUE(settle_session_jobs(state(), chat.id, true));
    EXPECT_FALSE(summary.cancel.is_cancelled());
    EXPECT_TRUE(entry_state(summary.job_id));
    EXPECT_TRUE(test.cancel.is_cancelled());
    EXPECT_FALSE(entry_state(test.job_id));
    EXPECT_EQ(job_row(test.job_id)->decision, std::optional<std::string>("discarded"));
    EXPECT_TRUE(direct.cancel.is_cancelled());
    EXPECT_TRUE(entry_state(direct.job_id));
    EXPECT_EQ(job_row(direct.job_id)->decision, std::nullopt);
}

}  // namespace
}  // namespace praxle::desktop
