#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "queue/task_runner.hpp"
#include "queue/tests/queue_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

class TaskRunner : public QueueFixture {
  protected:
    // The handover the scheduler would make for the task, with a new chat of its workspace and
    // the run claimed.
    TaskStart start_for(const std::string& task_id, bool may_change_files = true) {
        TaskStart start;
        start.task = task(task_id);
        start.session = add_chat(start.task.workspace_id, Access::Edit);
        start.session_id = start.session.id;
        {
            DatabaseLock lock = state().db.lock();
            start.workspace = **storage::load_workspace(lock, start.task.workspace_id);
        }
        start.provider_id = "p";
        start.model_id = "model";
        start.access = Access::Edit;
        RunInput claim;
        claim.provider_id = "p";
        claim.workspace_id = start.task.workspace_id;
        claim.task_id = task_id;
        claim.may_change_files = may_change_files;
        auto handles = register_run(state(), start.session_id, claim);
        EXPECT_TRUE(handles);
        if (handles)
            start.claim = *handles;
        start.branch_waits = memory_.branch_waits;
        return start;
    }

    std::string current_branch(const std::string& workspace) {
        std::string out = test_support::git_in(commands.dir().path() / workspace,
                                               {"rev-parse", "--abbrev-ref", "HEAD"});
        return out.substr(0, out.find('\n'));
    }
};

TEST_F(TaskRunner, AFirstRunSendsThePromptAndCompletes) {
    server_for("p");
    start_scheduler();
    std::string w = add_folder_workspace();
    Json created = create(w, "Run the tests\nand fix them");
    std::string id = created["id"];
    ASSERT_TRUE(wait_for_status(id, TaskStatus::Completed));
    storage::Task done = task(id);
    EXPECT_EQ(done.attempt, 1u);
    ASSERT_TRUE(done.session_id);
    EXPECT_EQ(user_messages(*done.session_id),
              std::vector<std::string>{"Run the tests\nand fix them"});
    EXPECT_EQ(notes(id), (std::vector<std::string>{"created", "started", "completed"}));
    auto started = events("chat_message_started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]["message"]["role"], "user");
    EXPECT_EQ(started[1]["message"]["role"], "assistant");
    EXPECT_EQ(started[1]["message"]["status"], "streaming");
    EXPECT_FALSE(has_run(id));
}

// A completed task's last event says what the person would otherwise miss: a pause asked for during
// its last step came too late, or the model got only the ends of a prompt too long for it.
TEST_F(TaskRunner, ACompletionNamesALatePauseAndACutPrompt) {
    test_support::FakeModel small = model_named("model");
    small.context_length = 4096;
    test_support::FakeModelServer narrow(test_support::ServerFlavor::Vllm, {small});
    narrow.set_reply(done_reply());
    add_provider("narrow", narrow.base_url());
    auto gate = hold_replies("p");
    start_scheduler();
    const std::string w = add_folder_workspace();

    const std::string paused = create(w, "One step only")["id"];
    ASSERT_TRUE(wait_for_status(paused, TaskStatus::Running));
    ASSERT_TRUE(wait_for_task(
        paused, [&](const storage::Task&) { return !server_for("p").requests().empty(); }));
    EXPECT_EQ(ok("pause_task", {{"id", paused}})["status"], "running");
    gate->open();
    ASSERT_TRUE(wait_for_status(paused, TaskStatus::Completed));

    const std::string long_prompt =
        create(w, std::string(100000, 'x'), {{"provider_id", "narrow"}})["id"];
    ASSERT_TRUE(wait_for_status(long_prompt, TaskStatus::Completed));

    EXPECT_EQ(notes(paused).back(),
              "completed; the pause came after its last step, so it finished instead");
    EXPECT_EQ(notes(long_prompt).back(),
              "completed; its prompt was too long for the model, which got only its start and end");
}

TEST_F(TaskRunner, AConnectionThatFailsBeforeAnyChangeIsRetriedAfter15ThenAfter30Seconds) {
    add_provider("dead", "http://127.0.0.1:1/v1");
    std::string w = add_folder_workspace();
    Json created = create(w, "Try it", {{"provider_id", "dead"}});
    std::string id = created["id"];
    auto retried_at = [&](std::uint32_t attempt, const char* at) {
        return wait_for_task(id, [&](const storage::Task& t) {
            return t.status == TaskStatus::Queued && t.attempt == attempt &&
                   t.next_attempt_at == std::optional<std::string>(at);
        });
    };
    pass();
    ASSERT_TRUE(retried_at(1, "2026-03-01T00:00:15.000Z")) << ::testing::PrintToString(notes(id));
    EXPECT_TRUE(task(id).error.has_value());
    commands.clock().advance(std::chrono::seconds(14));
    pass();
    EXPECT_FALSE(has_run(id));
    EXPECT_EQ(task(id).attempt, 1u);
    commands.clock().advance(std::chrono::seconds(1));
    pass();
    ASSERT_TRUE(retried_at(2, "2026-03-01T00:00:45.000Z"));
    commands.clock().advance(std::chrono::seconds(30));
    pass();
    ASSERT_TRUE(wait_for_status(id, TaskStatus::Failed));
    const std::string retrying = "connection failed before any change; retrying automatically";
    EXPECT_EQ(notes(id), (std::vector<std::string>{"created", "started", retrying, "restarted",
                                                   retrying, "restarted", "failed"}));
    Json history = ok("task_events", {{"id", id}});
    ASSERT_EQ(history.size(), 7u);
    EXPECT_EQ(history[2]["from_status"], "running");
    EXPECT_EQ(history[2]["to_status"], "queued");
    EXPECT_TRUE(history[0]["from_status"].is_null());
    // The retries go on in the same chat with the short text carrying the failure.
    storage::Task failed = task(id);
    // The error column holds the unreachable server's text a chat on the same server shows.
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with("could not reach the server: ")) << *failed.error;
    auto texts = user_messages(*failed.session_id);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Try it");
    EXPECT_TRUE(texts[1].starts_with("The previous attempt did not finish (")) << texts[1];
    EXPECT_TRUE(
        texts[1].ends_with("). Check the current state of the workspace, then continue the task."));
    EXPECT_EQ(ok("task_events", {{"id", "never"}}), Json::array());
}

TEST_F(TaskRunner, ALaterAttemptOpensWithATextThatPicksUpTheWork) {
    server_for("p");
    std::string w = add_folder_workspace();
    struct Case {
        bool keep_chat;
        std::optional<std::string> error;
        bool resumed;
        std::string expected;
    };
    const std::string long_text =
        "The previous attempt at this task did not finish (Praxle stopped), and what it did is "
        "no longer in this chat. Check the current state of the workspace, don't repeat what is "
        "already done, then finish the task.\n\nThe task:\n\nDo t";
    const Case cases[] = {
        {true, std::nullopt, true, "Please continue where you left off."},
        {true, "boom", true,
         "The previous attempt did not finish (boom). Check the current state of the workspace, "
         "then continue the task."},
        {true, std::nullopt, false,
         "The previous attempt did not finish. Check the current state of the workspace, then "
         "continue the task."},
        {false, "Praxle stopped", false, long_text},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM tasks");
        add_task_row("t", w, 1, c.resumed ? "paused" : "interrupted");
        exec("UPDATE tasks SET attempt = 1, error = ?1", {c.error});
        if (c.keep_chat) {
            storage::ChatSession chat = add_chat(w, Access::Ask);
            add_message(chat.id, ChatRole::User, "earlier");
            exec("UPDATE tasks SET session_id = ?1", {chat.id});
        }
        ok(c.resumed ? "resume_task" : "retry_task", {{"id", "t"}});
        pass();
        ASSERT_TRUE(wait_for_status("t", TaskStatus::Completed));
        auto texts = user_messages(*task("t").session_id);
        EXPECT_EQ(texts.back(), c.expected);
        EXPECT_EQ(notes("t")[1], "restarted");
    }
}

TEST_F(TaskRunner, OnlyTheMoveToRunningCommitsAStart) {
    std::string w = add_folder_workspace();
    add_task_row("cancelled-first", w, 1);
    add_task_row("paused-meanwhile", w, 2);
    TaskStart early = start_for("cancelled-first");
    early.claim.cancel_token.cancel();
    run_queued_task(commands.app, state(), std::move(early));
    EXPECT_EQ(task("cancelled-first").status, TaskStatus::Cancelled);
    EXPECT_EQ(notes("cancelled-first"), std::vector<std::string>{"cancelled by the user"});
    EXPECT_FALSE(has_run("cancelled-first"));

    TaskStart late = start_for("paused-meanwhile");
    std::string chat = late.session_id;
    exec("UPDATE tasks SET status = 'paused' WHERE id = 'paused-meanwhile'");
    run_queued_task(commands.app, state(), std::move(late));
    EXPECT_EQ(task("paused-meanwhile").status, TaskStatus::Paused);
    EXPECT_EQ(notes("paused-meanwhile"), std::vector<std::string>{});
    EXPECT_TRUE(user_messages(chat).empty());
    EXPECT_FALSE(is_session_running(state(), chat));
}

TEST_F(TaskRunner, AStorageFailureWhileStartingFailsTheTaskAndReleasesTheRun) {
    std::string w = add_folder_workspace();
    add_task_row("t", w, 1);
    TaskStart start = start_for("t");
    std::string chat = start.session_id;
    // The chat's row goes away under the runner: its messages can no longer be stored.
    exec("DELETE FROM chat_sessions WHERE id = ?1", {chat});
    run_queued_task(commands.app, state(), std::move(start));
    storage::Task failed = task("t");
    EXPECT_EQ(failed.status, TaskStatus::Failed);
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with("it could not be started (")) << *failed.error;
    EXPECT_EQ(notes("t"), (std::vector<std::string>{"started", "could not start"}));
    EXPECT_FALSE(is_session_running(state(), chat));
}

TEST_F(TaskRunner, ATaskDeletedWhileItsReplyRanGetsNoStatusWrite) {
    test_support::GatePtr gate = hold_replies("p");
    std::string w = add_folder_workspace();
    add_task_row("t", w, 1);
    pass();
    ASSERT_TRUE(wait_for_status("t", TaskStatus::Running));
    std::string chat = *task("t").session_id;
    exec("DELETE FROM tasks WHERE id = 't'");
    gate->open();
    ASSERT_TRUE(wait_until_idle(chat));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_events"), 0);
}

class TaskBranch : public TaskRunner {
  protected:
    TaskBranch() {
        server_for("p");
        workspace = add_folder_workspace("repo");
        root = commands.dir().path() / "repo";
        test_support::make_repository(root);
        test_support::git_in(root, {"branch", "feature"});
        add_task_row("t", workspace, 1);
        exec("UPDATE tasks SET branch = 'feature'");
    }
    test_support::IsolatedGitConfig git{commands.dir().path()};
    std::string workspace;
    std::filesystem::path root;
};

TEST_F(TaskBranch, ACleanTreeIsSwitchedAndTheRunnersOwnEntryNeverMakesItBusy) {
    run_queued_task(commands.app, state(), start_for("t"));
    ASSERT_TRUE(wait_for_status("t", TaskStatus::Completed));
    EXPECT_EQ(current_branch("repo"), "feature");
    auto changed = events("git_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["workspace_id"], workspace);
}

TEST_F(TaskBranch, ChangesOnAnotherBranchFailTheTaskNamingBothBranches) {
    std::ofstream(root / "new.txt") << "x";
    run_queued_task(commands.app, state(), start_for("t"));
    EXPECT_EQ(task("t").status, TaskStatus::Failed);
    EXPECT_EQ(task("t").error,
              "could not start: it belongs on feature, but main has uncommitted changes; commit "
              "or set them aside, then retry");
    EXPECT_FALSE(has_run("t"));

    exec("UPDATE tasks SET status = 'queued'");
    test_support::git_in(root, {"checkout", "-q", "--detach"});
    run_queued_task(commands.app, state(), start_for("t"));
    EXPECT_EQ(task("t").error,
              "could not start: it belongs on feature, but a detached HEAD has uncommitted "
              "changes; commit or set them aside, then retry");
    EXPECT_TRUE(events("git_changed").empty());
}

TEST_F(TaskBranch, ABusyWorkspaceKeepsTheTaskQueuedUntilTheRunHoldingItEnds) {
    RunInput other;
    other.provider_id = "p";
    other.workspace_id = workspace;
    other.may_change_files = true;
    ASSERT_TRUE(register_run(state(), "someone", other));
    // The scheduler would not have started it; the run came in between.
    TaskStart start = start_for("t", false);
    run_queued_task(commands.app, state(), std::move(start));
    EXPECT_EQ(task("t").status, TaskStatus::Queued);
    EXPECT_EQ(notes("t"), std::vector<std::string>{});
    EXPECT_FALSE(has_run("t"));
    EXPECT_EQ(current_branch("repo"), "main");

    pass(false);
    EXPECT_FALSE(has_run("t")) << "the run still holds the workspace";
    (void)unregister_run(state(), "someone");
    pass(false);
    ASSERT_TRUE(wait_for_status("t", TaskStatus::Completed));
    EXPECT_EQ(current_branch("repo"), "feature");
}

TEST_F(TaskBranch, AWaitingDirectJobHoldsTheTaskWithoutRetryingOnEveryWakeUp) {
    TeamJobEntry job;
    job.state = TeamJobWaiting{"server"};
    job.job_id = "job-1";
    job.session_id = "leader";
    job.workspace_id = workspace;
    job.direct = true;
    state().team_runtime.with([&](TeamRuntimeData& data) { data.jobs.push_back(job); });
    if (!worker_changing_files_in(workspace))
        GTEST_SKIP() << "this build finds no worker changing files";
    pass();
    ASSERT_TRUE(wait_for_task("t", [&](const storage::Task&) { return !has_run("t"); }));
    const std::string chat = *task("t").session_id;
    for (int i = 0; i < 5; ++i)
        pass(false);
    EXPECT_FALSE(has_run("t")) << "wake-ups leave it to the next tick";
    EXPECT_EQ(task("t").status, TaskStatus::Queued);
    EXPECT_TRUE(user_messages(chat).empty());
    state().team_runtime.with([&](TeamRuntimeData& data) { data.jobs.clear(); });
    pass(true);
    ASSERT_TRUE(wait_for_status("t", TaskStatus::Completed));
}

}  // namespace
}  // namespace praxle::desktop::testing
