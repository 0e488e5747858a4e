#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/tests/queue_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

class TaskLifecycle : public QueueFixture {
  protected:
    TaskLifecycle() { w = add_folder_workspace(); }

    // A run registered for the task, as the scheduler claims one.
    RunHandles claim_run(const std::string& task_id, std::string chat = "task-chat") {
        RunInput input;
        input.provider_id = "p";
        input.workspace_id = w;
        input.task_id = task_id;
        auto handles = register_run(state(), chat, input);
        EXPECT_TRUE(handles);
        return handles.value_or(RunHandles{});
    }

    std::string w;
};

TEST_F(TaskLifecycle, PausingAQueuedTaskWithAClaimedRunCancelsItARunningOneOnlyRaisesTheFlag) {
    add_task_row("queued", w, 1);
    RunHandles claimed = claim_run("queued", "c1");
    Json paused = ok("pause_task", {{"id", "queued"}});
    EXPECT_EQ(paused["status"], "paused");
    EXPECT_TRUE(claimed.cancel_token.is_cancelled());
    EXPECT_FALSE(claimed.pause_flag->load());
    EXPECT_EQ(notes("queued"), std::vector<std::string>{"paused by the user"});

    add_task_row("waiting", w, 2, "waiting_for_approval");
    RunHandles running = claim_run("waiting", "c2");
    std::size_t updates = events("task_updated").size();
    EXPECT_EQ(ok("pause_task", {{"id", "waiting"}})["status"], "waiting_for_approval");
    EXPECT_TRUE(running.pause_flag->load());
    EXPECT_FALSE(running.cancel_token.is_cancelled());
    EXPECT_EQ(events("task_updated").size(), updates) << "the runner writes the pause";

    for (const char* status : {"draft", "paused", "completed"}) {
        exec("UPDATE tasks SET status = ?1 WHERE id = 'queued'", {status});
        EXPECT_EQ(failure("pause_task", {{"id", "queued"}}),
                  error("invalid_input", "only queued or running tasks can be paused"));
    }
    EXPECT_EQ(failure("pause_task", {{"id", "nope"}}), error("not_found", "task not found"));
}

TEST_F(TaskLifecycle, ResumeAndRetryQueueAgainWithTheirOwnRules) {
    add_task_row("paused", w, 1, "paused");
    add_task_row("failed", w, 2, "failed");
    exec(
        "UPDATE tasks SET attempt = 2, error = 'boom', next_attempt_at = 'x', "
        "finished_at = 'y' WHERE id = 'failed'");
    EXPECT_EQ(ok("resume_task", {{"id", "paused"}})["status"], "queued");
    EXPECT_EQ(notes("paused"), std::vector<std::string>{"queued by the user"});
    Json retried = ok("retry_task", {{"id", "failed"}});
    EXPECT_EQ(retried["status"], "queued");
    EXPECT_EQ(retried["attempt"], 2);
    EXPECT_EQ(retried["error"], "boom");
    EXPECT_TRUE(retried["next_attempt_at"].is_null());
    EXPECT_TRUE(retried["finished_at"].is_null());
    EXPECT_EQ(notes("failed"), std::vector<std::string>{"retry requested by the user"});

    EXPECT_EQ(failure("resume_task", {{"id", "paused"}}),
              error("invalid_input", "only paused tasks and drafts can be queued"));
    exec("UPDATE tasks SET status = 'completed' WHERE id = 'failed'");
    EXPECT_EQ(failure("retry_task", {{"id", "failed"}}),
              error("invalid_input", "only failed, cancelled or interrupted tasks can be retried"));
    exec("UPDATE tasks SET status = 'paused', job_type = 'review_diff' WHERE id = 'paused'");
    const Json delegated =
        error("invalid_input",
              "a delegated job can't be queued again; ask the leader to delegate it again");
    EXPECT_EQ(failure("resume_task", {{"id", "paused"}}), delegated);
    EXPECT_EQ(failure("retry_task", {{"id", "paused"}}), delegated);
}

TEST_F(TaskLifecycle, CancelLeavesRunsToTheirRunnerExceptAPausedTasksRunWindingDown) {
    add_task_row("running", w, 1, "running");
    RunHandles run = claim_run("running", "c1");
    EXPECT_EQ(ok("cancel_task", {{"id", "running"}})["status"], "running");
    EXPECT_TRUE(run.cancel_token.is_cancelled());

    add_task_row("paused", w, 2, "paused");
    RunHandles stopping = claim_run("paused", "c2");
    EXPECT_EQ(ok("cancel_task", {{"id", "paused"}})["status"], "cancelled");
    EXPECT_TRUE(stopping.cancel_token.is_cancelled());

    add_task_row("done", w, 3, "completed");
    EXPECT_EQ(failure("cancel_task", {{"id", "done"}}),
              error("invalid_input", "the task has already finished"));
    RunHandles late = claim_run("done", "c3");
    EXPECT_EQ(ok("cancel_task", {{"id", "done"}})["status"], "completed");
    EXPECT_TRUE(late.cancel_token.is_cancelled());

    for (const char* status : {"draft", "queued"}) {
        add_task_row(status, w, 4, status);
        EXPECT_EQ(ok("cancel_task", {{"id", status}})["status"], "cancelled");
        EXPECT_EQ(notes(status), std::vector<std::string>{"cancelled by the user"});
    }
}

TEST_F(TaskLifecycle, CancellingAWaitingDelegatedJobsTaskCancelsThatJobOnly) {
    storage::ChatSession leader = add_chat(w, Access::Agent);
    add_task_row("job-task", w, 1, "running");
    exec("UPDATE tasks SET parent_session_id = ?1, job_type = 'summarize_file'", {leader.id});
    storage::ChatMessageRecord message = add_message(leader.id, ChatRole::Assistant, "");
    for (const char* action : {"other-job", "job-1"}) {
        exec(
            "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, "
            "summary, arguments, status, created_at) VALUES (?1, ?2, ?3, ?1, 'team_delegate', "
            "'read', '', '{}', 'running', 'x')",
            {action, leader.id, message.id});
    }
    exec(
        "INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, "
        "status, created_at) VALUES ('job-1', ?1, 'job-task', 'summarize_file', 'p', 'm', "
        "'running', 'x'), ('other-job', ?1, NULL, 'summarize_file', 'p', 'm', 'running', 'x')",
        {leader.id});
    std::vector<CancellationToken> tokens;
    state().team_runtime.with([&](TeamRuntimeData& data) {
        for (const char* id : {"other-job", "job-1"}) {
            TeamJobEntry entry;
            entry.state = TeamJobWaiting{"server"};
            entry.job_id = id;
            entry.session_id = leader.id;
            entry.workspace_id = w;
            data.jobs.push_back(entry);
            tokens.push_back(entry.cancel);
        }
    });
    EXPECT_EQ(ok("cancel_task", {{"id", "job-task"}})["status"], "running");
    EXPECT_FALSE(tokens[0].is_cancelled());
    EXPECT_TRUE(tokens[1].is_cancelled());
    EXPECT_EQ(notes("job-task"), std::vector<std::string>{});
}

TEST_F(TaskLifecycle, DeletePausesOnlyQueuedDependantsWithANoteAndThenAnnouncesTheDeletion) {
    add_task_row("base", w, 1, "failed");
    exec("UPDATE tasks SET title = 'Build it' WHERE id = 'base'");
    add_task_row("after-1", w, 2, "queued", R"(["x","base"])");
    add_task_row("after-2", w, 3, "queued", R"(["base"])");
    add_task_row("draft-after", w, 4, "draft", R"(["base"])");
    EXPECT_EQ(ok("delete_task", {{"id", "base"}}), nullptr);
    const std::string note =
        "\u201cBuild it\u201d, which it waited on, was deleted before it completed; resume to run "
        "it anyway";
    for (const char* id : {"after-1", "after-2"}) {
        EXPECT_EQ(task(id).status, TaskStatus::Paused);
        EXPECT_EQ(notes(id), std::vector<std::string>{note});
    }
    EXPECT_EQ(task("draft-after").status, TaskStatus::Draft);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = 'base'"), 0);
    std::vector<std::string> order;
    for (const Json& e : events()) {
        if (e["type"] == "task_updated")
            order.push_back(e["task"]["id"]);
        else if (e["type"] == "task_deleted")
            order.push_back("deleted " + e["id"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"after-1", "after-2", "deleted base"}));
}

TEST_F(TaskLifecycle, DeleteIsRefusedWhileARunIsClaimedAndACompletedTaskPausesNothing) {
    add_task_row("running", w, 1, "running");
    const Json busy = error("busy", "cancel the task before deleting it");
    EXPECT_EQ(failure("delete_task", {{"id", "running"}}), busy);
    add_task_row("claimed", w, 2);
    RunHandles run = claim_run("claimed");
    EXPECT_EQ(failure("delete_task", {{"id", "claimed"}}), busy);
    EXPECT_FALSE(run.cancel_token.is_cancelled());

    add_task_row("done", w, 3, "completed");
    add_task_row("after-done", w, 4, "queued", R"(["done"])");
    EXPECT_EQ(ok("delete_task", {{"id", "done"}}), nullptr);
    EXPECT_EQ(task("after-done").status, TaskStatus::Queued);
    EXPECT_EQ(failure("delete_task", {{"id", "done"}}), error("not_found", "task not found"));
}

}  // namespace
}  // namespace praxle::desktop::testing
