#include "core/team_runtime_ops.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/agent/team_files.hpp"

namespace praxle::desktop {
namespace {

using agent::FilesBusy;
using agent::FilesBusyError;
using std::chrono::seconds;

// The leader reads these words; a renamed or reordered value must not change them.
TEST(TeamFailureWords, EachCodeKeepsTheWordsTheLeaderReads) {
    const struct {
        TeamFailureCode code;
        const char* model_text;
    } cases[] = {
        {TeamFailureCode::Failed, "Error (failed): x"},
        {TeamFailureCode::Cancelled, "Error (cancelled): x"},
        {TeamFailureCode::Refused, "Error (refused): x"},
        {TeamFailureCode::NotFound, "Error (not_found): x"},
        {TeamFailureCode::ServerSilent, "Error (server_silent): x"},
        {TeamFailureCode::ServerBusy, "Error (server_busy): x"},
        {TeamFailureCode::NoEligibleWorker, "Error (no_eligible_worker): x"},
        {TeamFailureCode::InvalidResult, "Error (invalid_result): x"},
        {TeamFailureCode::WorkerDeclined, "Error (worker_declined): x"},
        {TeamFailureCode::BudgetExceeded, "Error (budget_exceeded): x"},
        {TeamFailureCode::FilesBusy, "Error (files_busy): x"},
        {TeamFailureCode::FilesChanged, "Error (files_changed): x"},
    };
    EXPECT_EQ(std::size(cases), words_of<TeamFailureCode>().size());
    for (const auto& c : cases)
        EXPECT_EQ(team_failure_model_text(TeamToolFailure{"x", c.code, false}), c.model_text);
}

TeamJobEntry entry(std::string job_id, std::string session_id = "chat",
                   std::string workspace_id = "ws", TeamJobState state = TeamJobWaiting{"Box"}) {
    TeamJobEntry e;
    e.state = std::move(state);
    e.job_id = std::move(job_id);
    e.session_id = std::move(session_id);
    e.workspace_id = std::move(workspace_id);
    e.provider_id = "p";
    e.model_id = "m";
    e.since = "2026-03-01T00:00:00.000Z";
    return e;
}

// Registers the job for its own chat and workspace.
Expected<void, RegisterRefusal> add(TeamRuntimeData& runtime, TeamJobEntry e,
                                    std::vector<std::string> paths = {}) {
    const std::string workspace = e.workspace_id;
    const std::string session = e.session_id;
    return register_team_job(runtime, std::move(e), workspace, session, paths);
}

TEST(TeamRuntimeOps, HeldFilesAreWordedByWhatTheirHolderIsToTheAskingChat) {
    TeamRuntimeData runtime;
    ASSERT_TRUE(add(runtime, entry("under-way"), {"src/a.js"}));
    ASSERT_TRUE(add(runtime, entry("finished"), {"src/b.js"}));
    ASSERT_TRUE(add(runtime, entry("dropped"), {"src/c.js"}));
    ASSERT_TRUE(add(runtime, entry("elsewhere", "other-chat"), {"src/d.js"}));
    set_job_state(runtime, "finished", TeamJobDone{"ok", "ok"}, "t");
    runtime.dropped.insert("dropped");
    // A finished job that was collected keeps its locks while the leader decides.
    std::erase_if(runtime.jobs, [](const TeamJobEntry& e) { return e.job_id == "finished"; });

    struct Case {
        std::string path;
        std::string session;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"src/c.js", "chat",
         "files_busy: src/c.js belongs to job dropped, which was dropped and is still stopping; "
         "nothing is left to collect or reject, try again shortly"},
        {"src/a.js", "chat",
         "files_busy: src/a.js belongs to job under-way; wait for it with team_wait or reject it "
         "first"},
        {"src/a.js", "third-chat",
         "files_busy: src/a.js belongs to job under-way of another chat in this project; this "
         "chat can't wait for it or reject it."},
        {"src/b.js", "chat",
         "files_busy: src/b.js belongs to job finished; its result is ready: apply it with "
         "from_job, or reject it with team_review"},
        {"src/b.js", "third-chat",
         "files_busy: src/b.js belongs to job finished of another chat in this project; this "
         "chat can't wait for it or reject it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " for " + c.session);
        TeamJobEntry next = entry("new", c.session);
        auto refused = register_team_job(runtime, next, "ws", c.session, {"src/free.js", c.path});
        ASSERT_FALSE(refused);
        auto* busy = std::get_if<FilesBusyError>(&refused.error());
        ASSERT_NE(busy, nullptr);
        // The other chat's wording goes on after this start.
        EXPECT_TRUE(agent::files_busy_text(*busy).starts_with(c.text))
            << agent::files_busy_text(*busy);
    }
    // Nothing of the refused registrations was kept.
    EXPECT_FALSE(agent::find_file_lock_holder(runtime.file_locks["ws"], "src/free.js"));
    EXPECT_FALSE(runtime.lock_owners.contains("new"));
    EXPECT_EQ(runtime.jobs.size(), 3u);

    // The same path in another workspace is free; a second entry for a job is refused.
    EXPECT_TRUE(add(runtime, entry("new", "chat", "ws2"), {"src/a.js"}));
    EXPECT_EQ(add(runtime, entry("new")).error(), RegisterRefusal(AlreadyOnBoard{"new"}));
    EXPECT_EQ(runtime.lock_owners.at("new"), "chat");
    // A job without paths has no lock owner.
    ASSERT_TRUE(add(runtime, entry("reader")));
    EXPECT_FALSE(runtime.lock_owners.contains("reader"));

    const auto view = file_lock_view(runtime, "ws", "chat");
    EXPECT_EQ(view.at("src/a.js"), (agent::FileLock{"under-way", FilesBusy::Running}));
    EXPECT_EQ(view.at("src/d.js"), (agent::FileLock{"elsewhere", FilesBusy::OtherChat}));
    EXPECT_EQ(view.size(), 4u);
}

TEST(TeamRuntimeOps, FinishingDroppedAndForgottenJobs) {
    TeamRuntimeData runtime;
    ASSERT_TRUE(add(runtime, entry("a"), {"x"}));
    ASSERT_TRUE(add(runtime, entry("b")));
    ASSERT_TRUE(add(runtime, entry("c", "other")));

    set_job_state(runtime, "a", TeamJobRunning{}, "later");
    EXPECT_EQ(runtime.jobs[0].state, TeamJobState(TeamJobRunning{}));
    EXPECT_EQ(runtime.jobs[0].since, "later");
    set_job_worker(runtime, "a", "p2", "m2");
    EXPECT_EQ(runtime.jobs[0].provider_id + "/" + runtime.jobs[0].model_id, "p2/m2");
    EXPECT_EQ(running_job_count(runtime), 1u);
    EXPECT_EQ(worker_jobs_under_way(runtime, "p", "m"), 2u);

    // A dropped job is neither running nor listed; failing it removes the entry and the drop.
    runtime.dropped.insert("a");
    EXPECT_FALSE(team_job_running(runtime, "a"));
    EXPECT_TRUE(team_job_running(runtime, "b"));
    auto ids = [](const std::vector<TeamJobEntry>& entries) {
        std::vector<std::string> out;
        for (const TeamJobEntry& e : entries)
            out.push_back(e.job_id);
        return out;
    };
    EXPECT_EQ(ids(session_team_jobs(runtime, "chat")), (std::vector<std::string>{"b"}));
    set_job_state(runtime, "a", TeamJobFailed{{"gone", TeamFailureCode::Failed, false}}, "t");
    EXPECT_EQ(ids(runtime.jobs), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(runtime.dropped.empty());

    // Forgetting takes the entry, the drop, the locks and the owner; a forgotten job's result
    // changes nothing.
    runtime.dropped.insert("a");
    forget_team_job(runtime, "a");
    EXPECT_TRUE(runtime.dropped.empty());
    EXPECT_TRUE(runtime.file_locks["ws"].empty());
    EXPECT_FALSE(runtime.lock_owners.contains("a"));
    set_job_state(runtime, "a", TeamJobDone{"r", "m"}, "t");
    EXPECT_EQ(ids(runtime.jobs), (std::vector<std::string>{"b", "c"}));
    forget_team_job(runtime, "never");
    EXPECT_EQ(runtime.jobs.size(), 2u);

    // Releasing the locks of a job that holds none drops only its owner entry.
    runtime.lock_owners["b"] = "chat";
    release_job_locks(runtime, "b");
    EXPECT_TRUE(runtime.lock_owners.empty());
}

TEST(TeamRuntimeOps, ServerMarksLastFiveMinutes) {
    TeamRuntimeData runtime;
    const Instant now = Instant{} + std::chrono::hours(2);
    EXPECT_FALSE(was_server_marked_recently(runtime, "p", now));
    struct Case {
        std::chrono::seconds ago;
        bool recent;
    };
    for (const Case& c : {Case{seconds(0), true}, Case{seconds(299), true},
                          Case{seconds(300), false}, Case{seconds(-5), true}}) {
        mark_server(runtime, "p", now - c.ago);
        EXPECT_EQ(was_server_marked_recently(runtime, "p", now), c.recent) << c.ago.count();
    }
    EXPECT_FALSE(was_server_marked_recently(runtime, "q", now));
}

TEST(TeamRuntimeOps, OnlyAWaitingOrRunningDirectJobOfTheWorkspaceChangesFiles) {
    TeamRuntimeData runtime;
    auto direct = [](TeamJobEntry e) {
        e.direct = true;
        return e;
    };
    runtime.jobs.push_back(entry("plain", "chat", "ws", TeamJobRunning{}));
    runtime.jobs.push_back(direct(entry("finished", "chat", "ws", TeamJobDone{"r", "m"})));
    runtime.jobs.push_back(direct(entry("failed", "chat", "ws", TeamJobFailed{})));
    runtime.jobs.push_back(direct(entry("elsewhere", "chat", "ws2", TeamJobRunning{})));
    EXPECT_EQ(worker_changing_files(runtime, "ws"), std::nullopt);
    runtime.jobs.push_back(direct(entry("waiting", "chat", "ws", TeamJobWaiting{"Box"})));
    runtime.jobs.push_back(direct(entry("running", "chat", "ws", TeamJobRunning{})));
    EXPECT_EQ(worker_changing_files(runtime, "ws"),
              "a worker is changing files in this workspace (job waiting); wait for it to finish");
    EXPECT_EQ(worker_changing_files(runtime, "ws2"),
              "a worker is changing files in this workspace (job elsewhere); wait for it to "
              "finish");
}

}  // namespace
}  // namespace praxle::desktop
