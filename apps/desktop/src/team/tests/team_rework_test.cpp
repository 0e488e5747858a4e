// Sending a finished job back to its worker, on a real database with the real tool planner and a
// workspace folder: what the rework proves before it changes anything, what it stores, and how
// the new run is started.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/agent/team_jobs.hpp"
#include "team/team_review.hpp"
#include "team/tests/team_job_fixture.hpp"

namespace praxle::desktop {
namespace {

constexpr const char* kSummarize =
    R"({"job_type":"summarize_file","instructions":"Summarise a.txt","inputs":{"files":["a.txt"]}})";
constexpr const char* kFindUsages =
    R"({"job_type":"find_usages","instructions":"Find parse","inputs":{"text":"parse"}})";
constexpr const char* kEdit =
    R"({"job_type":"mechanical_edit","instructions":"Rename x","inputs":{"files":["a.txt"]}})";

// Plans nothing until the test lets it go, so that a wait for its plan can be watched.
class HeldPlanner final : public agent::ToolPlanner {
  public:
    explicit HeldPlanner(std::shared_future<void> released) : released_(std::move(released)) {}

    std::future<void> entered() { return entered_.get_future(); }

    Expected<agent::PlannedAction, agent::ToolError> plan_tool_call(const agent::ToolContext&,
                                                                    std::string_view,
                                                                    std::string_view, Access,
                                                                    Approval) const override {
        std::call_once(once_, [this] { entered_.set_value(); });
        released_.wait();
        return unexpected(agent::ToolError{agent::ToolErrorKind::Failed, "too late"});
    }
    Expected<agent::ToolOutcome, agent::ToolError> execute_tool_call(
        const agent::ToolContext&, const agent::PlannedAction&, const StopFlag&) const override {
        return unexpected(agent::ToolError{agent::ToolErrorKind::Failed, "not run here"});
    }

  private:
    std::shared_future<void> released_;
    mutable std::promise<void> entered_;
    mutable std::once_flag once_;
};

class Rework : public testing::TeamJobFixture {
  protected:
    Rework() {
        write_file("a.txt", "x = 1\n");
        set_team({"worker"});
    }

    LeaderReply reply() const {
        LeaderReply r;
        r.leader = {"p", "model"};
        r.session_id = leader.id;
        r.workspace_id = workspace;
        r.cancel = cancel;
        r.access = Access::Agent;
        return r;
    }

    Expected<std::uint32_t, TeamToolFailure> rework(const std::string& id,
                                                    std::string_view feedback = "more") {
        return review_rework_with(
            commands.app, state(), reply(), job(id), feedback,
            [this](App&, JobRunInput input) { started.push_back(std::move(input)); });
    }

    // The job is as delegation and its run left it.
    void expect_untouched(const std::string& id) {
        const storage::TeamJob stored = job(id);
        EXPECT_EQ(stored.status, "done") << id;
        EXPECT_EQ(stored.tries, 1u) << id;
        EXPECT_EQ(scalar("SELECT feedback FROM team_jobs WHERE id = ?1", {id}), std::nullopt);
        EXPECT_TRUE(started.empty()) << id;
    }

    CancellationToken cancel;
    std::vector<JobRunInput> started;
};

TEST_F(Rework, StopEndsTheWaitForTheInputsReadAgain) {
    add_job("j", "summarize_file", "done", kSummarize);
    std::promise<void> release;
    auto planner = std::make_shared<HeldPlanner>(release.get_future().share());
    std::future<void> entered = planner->entered();
    commands.app.manage<agent::ToolPlanner>(planner);

    auto ran = std::async(std::launch::async, [&] { return rework("j"); });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the inputs were never read again";
    cancel.cancel();
    const bool ended = ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ended) << "Stop did not end the wait for the inputs read again";
    auto tries = ran.get();
    ASSERT_FALSE(tries);
    EXPECT_EQ(tries.error(), (TeamToolFailure{"stopped", TeamFailureCode::Cancelled, false}));
    expect_untouched("j");
}

TEST_F(Rework, AFinishedJobGoesBackToItsWorkerWithTheFeedback) {
    add_job("j", "summarize_file", "done", kSummarize);
    exec(
        "UPDATE team_jobs SET result = '{\"summary\": \"old\"}', latency_ms = 5, collected = 1 "
        "WHERE id = 'j'");
    exec(
        "INSERT INTO trust_records (provider_id, model_id, job_type, streak, level) VALUES "
        "('p', 'worker', 'summarize_file', 3, 'trusted')");

    auto tries = rework("j", "  say more\n");
    ASSERT_TRUE(tries) << tries.error().text;
    EXPECT_EQ(*tries, 2u);

    const storage::TeamJob stored = job("j");
    EXPECT_EQ(stored.status, "running");
    EXPECT_EQ(stored.tries, 2u);
    EXPECT_EQ(stored.result, std::nullopt);
    EXPECT_EQ(stored.latency_ms, std::nullopt);
    EXPECT_FALSE(stored.collected);
    // Stored as given, shown trimmed.
    EXPECT_EQ(scalar("SELECT feedback FROM team_jobs WHERE id = 'j'"), "  say more\n");
    EXPECT_EQ(trust(JobType::SummarizeFile)->streak, 0u);
    EXPECT_EQ(trust(JobType::SummarizeFile)->level, TrustLevel::Trusted);

    // Back in the running list, waiting, and the task running again.
    state().team_runtime.with([&](const TeamRuntimeData& runtime) {
        ASSERT_EQ(runtime.jobs.size(), 1u);
        EXPECT_EQ(runtime.jobs[0].state, TeamJobState(TeamJobWaiting{"Local"}));
        EXPECT_EQ(runtime.jobs[0].job_type, JobType::SummarizeFile);
        EXPECT_EQ(runtime.jobs[0].session_id, leader.id);
    });
    auto updates = events("task_updated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["task"]["status"], "running");
    EXPECT_EQ(events("team_changed").size(), 1u);
    EXPECT_EQ(scalar("SELECT note FROM task_events WHERE task_id = 'task-j' ORDER BY rowid DESC"),
              "sent back to the worker by the leader");

    ASSERT_EQ(started.size(), 1u);
    const JobRunInput& input = started[0];
    EXPECT_EQ(input.tries, 2u);
    EXPECT_EQ(input.title, "worker on Local");
    EXPECT_FALSE(input.worker.use_tools);
    EXPECT_EQ(input.task.id, "task-j");
    EXPECT_EQ(input.task.status, TaskStatus::Running);
    EXPECT_EQ(input.prompt.system, agent::build_worker_prompt(input.spec).system);
    EXPECT_EQ(input.prompt.user, agent::build_worker_brief(input.spec) +
                                     "\nThe lead model sent your answer back:\nsay more\n"
                                     "Answer again with the whole corrected JSON. Your previous "
                                     "answer follows the input.\n" +
                                     agent::build_worker_inputs(input.spec) +
                                     "\n--- your previous answer ---\n{\"summary\":\"old\"}\n"
                                     "--- end of your previous answer ---\n");
    EXPECT_FALSE(input.cancel.is_cancelled());
    cancel.cancel();
    EXPECT_TRUE(input.cancel.is_cancelled());

    // The second try ends in a decision: a rework that races past the pre-check is refused by
    // the reset once the job is done again.
    exec("UPDATE team_jobs SET status = 'done' WHERE id = 'j'");
    cancel = CancellationToken();
    state().team_runtime.with([](TeamRuntimeData& runtime) { runtime.jobs.clear(); });
    auto again = rework("j");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (TeamToolFailure{"job j has had 2 tries; do it yourself or reject it",
                                              TeamFailureCode::Refused}));
}

TEST_F(Rework, RefusalsBeforeTheLocksChangeNothing) {
    const struct {
        const char* id;
        const char* job_type;
        const char* arguments;
        std::function<void()> arrange;
        TeamToolFailure failure;
        bool task = true;
    } cases[] = {
        {"direct",
         "summarize_file",
         kSummarize,
         [&] { exec("UPDATE team_jobs SET direct = 1 WHERE id = 'direct'"); },
         {"job direct is already in the project; fix it yourself", TeamFailureCode::Refused}},
        {"taskless",
         "summarize_file",
         kSummarize,
         [] {},
         {"job taskless's Queue task is gone", TeamFailureCode::Failed},
         false},
        {"replan",
         "summarize_file",
         R"({"job_type":"summarize_file","inputs":{"files":["gone.txt"]}})",
         [] {},
         {"", TeamFailureCode::Failed}},
        {"changed",
         "mechanical_edit",
         kEdit,
         [&] {
             exec(
                 "UPDATE team_jobs SET result = '{\"replacements\":[{\"path\":\"a.txt\","
                 "\"old_text\":\"x\",\"new_text\":\"y\",\"file_hash\":\"stale\"}]}' "
                 "WHERE id = 'changed'");
         },
         {"the files changed since the worker read them; reject it and start a new job",
          TeamFailureCode::FilesChanged}},
        {"untrusted",
         "find_usages",
         kFindUsages,
         [&] {
             exec(
                 "INSERT INTO trust_records (provider_id, model_id, job_type, level) VALUES "
                 "('p', 'worker', 'find_usages', 'untrusted')");
         },
         {"worker is untrusted for find_usages now; reject it and do it yourself",
          TeamFailureCode::Refused}},
        {"stranger",
         "summarize_file",
         kSummarize,
         [&] { exec("UPDATE team_jobs SET model_id = 'stranger' WHERE id = 'stranger'"); },
         {"stranger is no longer a worker on this team; reject it and do it yourself",
          TeamFailureCode::Refused}},
        {"stopped",
         "summarize_file",
         kSummarize,
         [&] { cancel.cancel(); },
         {"stopped", TeamFailureCode::Cancelled}},
        {"running",
         "summarize_file",
         kSummarize,
         [&] { add_entry("running", TeamJobRunning{}); },
         {"job running is still running; collect it with team_wait first",
          TeamFailureCode::Refused}},
        {"busy",
         "mechanical_edit",
         kEdit,
         [&] {
             add_entry("other", TeamJobRunning{}, std::nullopt, JobType::MechanicalEdit, "worker");
             state().team_runtime.with([&](TeamRuntimeData& runtime) {
                 workspace_file_locks(runtime, workspace)["a.txt"] = "other";
             });
         },
         {"a.txt belongs to job other; wait for it with team_wait or reject it first",
          TeamFailureCode::FilesBusy}},
    };
    for (const auto& c : cases) {
        cancel = CancellationToken();
        state().team_runtime.with([](TeamRuntimeData& runtime) { runtime = TeamRuntimeData{}; });
        add_job(c.id, c.job_type, "done", c.arguments, c.task);
        c.arrange();
        const std::size_t entries_before = entries();
        const agent::FileLocks locks_before = locks();

        auto result = rework(c.id);
        ASSERT_FALSE(result) << c.id;
        EXPECT_EQ(result.error().code, c.failure.code) << c.id;
        if (c.failure.text.empty()) {
            EXPECT_TRUE(
                result.error().text.starts_with("the job's inputs could not be read again ("))
                << result.error().text;
            EXPECT_TRUE(result.error().text.ends_with("); reject it and start a new job"))
                << result.error().text;
        } else {
            EXPECT_EQ(result.error().text, c.failure.text) << c.id;
        }
        expect_untouched(c.id);
        EXPECT_EQ(entries(), entries_before) << c.id;
        EXPECT_EQ(locks(), locks_before) << c.id;
    }
    EXPECT_TRUE(events("task_updated").empty());
    EXPECT_TRUE(events("team_changed").empty());
}

TEST_F(Rework, AJobThatCannotRejoinTheRunningListEndsUnstartedAndFreesItsLocks) {
    add_job("j", "mechanical_edit", "done", kEdit);
    exec("UPDATE team_jobs SET result = '{\"replacements\":[]}' WHERE id = 'j'");
    // An entry of the same job that collection for this chat does not take.
    add_entry("j", TeamJobDone{}, "another-chat", JobType::MechanicalEdit);

    auto result = rework("j");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (TeamToolFailure{"job j is already on the board", TeamFailureCode::Failed}));
    EXPECT_TRUE(started.empty());
    const storage::TeamJob stored = job("j");
    EXPECT_EQ(stored.status, "cancelled");
    EXPECT_EQ(stored.tries, 2u);
    EXPECT_EQ(stored.error, "job j is already on the board");
    EXPECT_EQ(scalar("SELECT status FROM tasks WHERE id = 'task-j'"), "failed");
    EXPECT_EQ(scalar("SELECT note FROM task_events WHERE task_id = 'task-j' ORDER BY rowid DESC"),
              "it never reached a worker");
    EXPECT_TRUE(locks().empty());
    EXPECT_EQ(events("team_changed").size(), 1u);
}

TEST(PreviousAnswer, TheHashesTheWorkerRecordedAreLeftOut) {
    const struct {
        JobType type;
        std::string stored;
        std::string shown;
    } cases[] = {
        {JobType::CodeTask,
         R"({"replacements":[{"path":"a","file_hash":"h","new_text":"n"}],"files":[{"path":"b","content":"c","covers":["x"],"file_hash":"h2"}],"notes":"ok"})",
         R"({"replacements":[{"path":"a","new_text":"n"}],"files":[{"path":"b","content":"c"}],"notes":"ok"})"},
        {JobType::MechanicalEdit,
         R"({"replacements": [{"path": "a", "file_hash": "h"}, 3], "file_hash": "top"})",
         R"({"replacements":[{"path":"a"},3],"file_hash":"top"})"},
        {JobType::WriteUnitTest, R"({"path":"t","content":"c","covers":[],"file_hash":"h"})",
         R"({"path":"t","content":"c","covers":[]})"},
        {JobType::WriteDocstrings, R"({"replacements":"not a list"})",
         R"({"replacements":"not a list"})"},
        {JobType::SummarizeFile, R"({"summary":"s","file_hash":"kept"})",
         R"({"summary":"s","file_hash":"kept"})"},
        {JobType::CodeTask, "not json {", "not json {"},
        {JobType::CodeTask, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(previous_answer_for_worker(c.type, c.stored), c.shown) << c.stored;
}

}  // namespace
}  // namespace praxle::desktop
