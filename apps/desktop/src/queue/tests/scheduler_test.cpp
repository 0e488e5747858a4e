#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/scheduler.hpp"
#include "queue/tests/queue_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

using Kind = TaskReadiness::Kind;

storage::Task task_with(std::string id, TaskStatus status, std::vector<std::string> deps = {}) {
    storage::Task t;
    t.id = std::move(id);
    t.status = status;
    t.provider_id = "p";
    t.depends_on = std::move(deps);
    return t;
}

TEST(TaskReadinessRules, DependenciesRetryTimeAndMissingModel) {
    std::vector<storage::Task> known = {
        task_with("done", TaskStatus::Completed), task_with("failed", TaskStatus::Failed),
        task_with("paused", TaskStatus::Paused), task_with("draft", TaskStatus::Draft),
        task_with("stopped", TaskStatus::Interrupted)};
    TasksById by_id;
    for (const auto& t : known)
        by_id.emplace(t.id, &t);
    const std::string now = "2026-03-01T00:00:00.000Z";
    struct Case {
        std::vector<std::string> deps;
        std::optional<std::string> next_attempt;
        bool has_provider;
        bool leader;
        Kind kind;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {{"done", "no-such-row"}, std::nullopt, true, false, Kind::Ready, {}},
        {{"paused", "draft"}, std::nullopt, true, false, Kind::WaitingOn, {"paused", "draft"}},
        {{"paused", "failed"}, std::nullopt, true, false, Kind::BlockedBy, {"failed"}},
        {{"stopped"}, std::nullopt, true, false, Kind::BlockedBy, {"stopped"}},
        {{}, "2026-03-01T00:00:00.001Z", true, false, Kind::RetryLater, {}},
        {{}, "2026-03-01T00:00:00.000Z", true, false, Kind::Ready, {}},
        {{}, "2026-02-28T23:59:59.999Z", true, false, Kind::Ready, {}},
        {{"failed"}, std::nullopt, false, false, Kind::NoModel, {}},
        {{}, std::nullopt, false, true, Kind::Ready, {}},
    };
    for (const Case& c : cases) {
        storage::Task t = task_with("t", TaskStatus::Queued, c.deps);
        t.next_attempt_at = c.next_attempt;
        if (!c.has_provider)
            t.provider_id.reset();
        TaskReadiness r = task_readiness(t, by_id, now, c.leader);
        EXPECT_EQ(r.kind, c.kind) << ::testing::PrintToString(c.deps);
        EXPECT_EQ(r.ids, c.ids);
    }
    for (auto [in, out] : {std::pair{0u, 1u}, {1u, 1u}, {9u, 9u}, {10u, 10u}, {25u, 10u}})
        EXPECT_EQ(clamp_queue_limit(in), out);
}

using Scheduler = QueueFixture;

TEST_F(Scheduler, ChoosesWithinTheLimitsOneTaskPerFreeWorkspacePinnedFirst) {
    hold_replies("p");
    hold_replies("q");
    set_queue_limits(2, 1);
    std::string w1 = add_folder_workspace("w1");
    std::string w2 = add_folder_workspace("w2");
    std::string w3 = add_folder_workspace("w3");
    add_task_row("w1-first", w1, 1);
    add_task_row("w1-second", w1, 2);
    add_task_row("w2-on-p", w2, 3);
    add_task_row("w2-on-q", w2, 4);
    add_task_row("w3-pinned-on-q", w3, 9);
    exec("UPDATE tasks SET provider_id = 'q' WHERE id IN ('w2-on-q', 'w3-pinned-on-q')");
    exec("UPDATE tasks SET pinned = 1, priority = 0 WHERE id = 'w3-pinned-on-q'");
    pass();
    // The pinned task goes first; w2's first candidate is held back by p's limit and takes
    // its workspace's turn, so w2's task on q waits too.
    EXPECT_TRUE(has_run("w3-pinned-on-q"));
    EXPECT_TRUE(has_run("w1-first"));
    EXPECT_FALSE(has_run("w1-second"));
    EXPECT_FALSE(has_run("w2-on-p"));
    EXPECT_FALSE(has_run("w2-on-q"));
    ASSERT_TRUE(wait_for_status("w1-first", TaskStatus::Running));
    EXPECT_FALSE(task("w3-pinned-on-q").pinned) << "a started task gives up its pin";
    pass();
    EXPECT_FALSE(has_run("w2-on-p")) << "two task runs already count against max_running 2";
}

TEST_F(Scheduler, RunsOfEveryKindHoldTheirWorkspaceAndCountAgainstTheirServer) {
    hold_replies("p");
    hold_replies("q");
    set_queue_limits(3, 1);
    std::string w1 = add_folder_workspace("w1");
    std::string w2 = add_folder_workspace("w2");
    std::string w3 = add_folder_workspace("w3");
    RunInput reply;
    reply.provider_id = "p";
    reply.workspace_id = w1;
    ASSERT_TRUE(register_run(state(), "a-chat", reply));
    add_task_row("in-w1", w1, 1);
    add_task_row("w2-on-p", w2, 2);
    add_task_row("w3-on-q", w3, 3);
    exec("UPDATE tasks SET provider_id = 'q' WHERE id = 'w3-on-q'");
    pass();
    EXPECT_FALSE(has_run("in-w1"));
    EXPECT_FALSE(has_run("w2-on-p"));
    EXPECT_TRUE(has_run("w3-on-q"));
    (void)unregister_run(state(), "a-chat");
    pass();
    EXPECT_TRUE(has_run("in-w1"));
}

TEST_F(Scheduler, TheLimitIsTheLargerOfTheSettingAndTheRunsAlreadyStarted) {
    set_queue_limits(0, 10);
    std::string w = add_folder_workspace();
    for (int i = 0; i < 2; ++i) {
        RunInput run;
        run.provider_id = "other";
        run.task_id = "running-" + std::to_string(i);
        ASSERT_TRUE(register_run(state(), "chat-" + std::to_string(i), run));
    }
    add_task_row("waits", w, 1);
    pass();
    EXPECT_FALSE(has_run("waits"));
}

TEST_F(Scheduler, TheLeaderRunsEveryTaskAndWithoutOneADeletedServerFailsTheTask) {
    hold_replies("q");
    std::string w1 = add_folder_workspace("w1");
    std::string w2 = add_folder_workspace("w2");
    add_task_row("orphan", w1, 1);
    add_task_row("job", w2, 2);
    exec("UPDATE tasks SET provider_id = NULL");
    exec("UPDATE tasks SET job_type = 'summarize_file' WHERE id = 'job'");
    pass();
    EXPECT_EQ(task("orphan").status, TaskStatus::Failed);
    EXPECT_EQ(task("orphan").error, "could not start: its model server was deleted");
    EXPECT_EQ(notes("orphan"), std::vector<std::string>{"could not start"});
    EXPECT_EQ(task("job").status, TaskStatus::Queued) << "delegated jobs are never failed";

    exec("UPDATE tasks SET status = 'queued', error = NULL WHERE id = 'orphan'");
    exec("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'q', 'model')");
    pass();
    EXPECT_TRUE(has_run("orphan"));
    EXPECT_FALSE(has_run("job")) << "delegated jobs are never started";
    storage::Task moved = task("orphan");
    EXPECT_EQ(moved.provider_id, "q");
    EXPECT_EQ(moved.model_id, "model");
}

TEST_F(Scheduler, DependenciesAndRetryTimesHoldTasksBack) {
    hold_replies("p");
    set_queue_limits(5, 5);
    for (const char* name : {"a", "b", "c", "d"})
        add_folder_workspace(name);
    add_task_row("failed", "w-a", 1, "failed");
    add_task_row("after-failed", "w-a", 2, "queued", R"(["failed"])");
    add_task_row("broken", "w-b", 3, "completed");
    exec("UPDATE tasks SET depends_on = 'not a list' WHERE id = 'broken'");
    add_task_row("after-broken", "w-b", 4, "queued", R"(["broken"])");
    add_task_row("later", "w-c", 5);
    exec("UPDATE tasks SET next_attempt_at = '2026-03-01T00:00:01.000Z' WHERE id = 'later'");
    add_task_row("after-ghost", "w-d", 6, "queued", R"(["ghost"])");
    ::testing::internal::CaptureStderr();
    pass();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unreadable task row broken, which another task waits on"),
              std::string::npos)
        << err;
    EXPECT_FALSE(has_run("after-failed"));
    EXPECT_FALSE(has_run("after-broken"));
    EXPECT_FALSE(has_run("later"));
    EXPECT_TRUE(has_run("after-ghost"));
    EXPECT_EQ(task("after-failed").status, TaskStatus::Queued);
    commands.clock().advance(std::chrono::seconds(1));
    pass();
    EXPECT_TRUE(has_run("later"));
}

TEST_F(Scheduler, AReadFailureIsPrintedOncePerDistinctTextInARow) {
    auto printed = [&] {
        ::testing::internal::CaptureStderr();
        pass();
        return ::testing::internal::GetCapturedStderr();
    };
    exec("ALTER TABLE tasks RENAME TO tasks_away");
    EXPECT_EQ(printed(),
              "the queue starts no tasks: its tasks could not be read (no such table: tasks)\n");
    EXPECT_EQ(printed(), "");
    exec("ALTER TABLE tasks_away RENAME TO tasks");
    EXPECT_EQ(printed(), "");
    exec("ALTER TABLE tasks RENAME TO tasks_away");
    EXPECT_NE(printed(), "");
    exec("ALTER TABLE tasks_away RENAME TO tasks");
}

TEST_F(Scheduler, AReusedChatKeepsItsSettingsAndANewOneTakesTheTasks) {
    hold_replies("p");
    hold_replies("q");
    std::string w1 = add_folder_workspace("w1");
    std::string w2 = add_folder_workspace("w2");
    storage::ChatSession reused = add_chat(w1, Access::Agent, Approval::Plan);
    add_task_row("reuse", w1, 1);
    exec(
        "UPDATE tasks SET session_id = ?1, provider_id = 'q', access = 'edit', "
        "approval = 'auto' WHERE id = 'reuse'",
        {reused.id});
    add_task_row("fresh", w2, 2);
    exec(
        "UPDATE tasks SET access = 'edit', approval = 'plan', branch = NULL, title = 'Fresh' "
        "WHERE id = 'fresh'");
    pass();
    auto chat = std::optional(chat_row(reused.id));
    EXPECT_EQ(chat->access, Access::Agent);
    EXPECT_EQ(chat->approval, Approval::Plan);
    EXPECT_EQ(chat->provider_id, "q");

    storage::Task fresh = task("fresh");
    ASSERT_TRUE(fresh.session_id);
    auto made = std::optional(chat_row(*fresh.session_id));
    EXPECT_EQ(made->title, "Fresh");
    EXPECT_EQ(made->access, Access::Edit);
    EXPECT_EQ(made->approval, Approval::Plan);
    EXPECT_EQ(made->mode, SessionMode::Chat);
    // Plan lowers the run to ask, which changes no files; agent under plan is ask as well.
    for (const RunSnapshot& run : snapshot_runs(state()))
        EXPECT_FALSE(run.may_change_files);
}

TEST_F(Scheduler, ARefusedClaimLeavesTheTaskQueuedWithoutANote) {
    std::string w = add_folder_workspace();
    storage::ChatSession chat = add_chat(std::nullopt);
    RunInput elsewhere;
    elsewhere.provider_id = "q";
    ASSERT_TRUE(register_run(state(), chat.id, elsewhere));
    add_task_row("t", w, 1);
    exec("UPDATE tasks SET session_id = ?1 WHERE id = 't'", {chat.id});
    pass();
    EXPECT_FALSE(has_run("t"));
    EXPECT_EQ(task("t").status, TaskStatus::Queued);
    EXPECT_EQ(notes("t"), std::vector<std::string>{});
}

TEST_F(Scheduler, WorkspaceBusyAnswersForAnyRunInTheWorkspace) {
    std::string w = add_folder_workspace();
    EXPECT_EQ(ok("workspace_busy", {{"workspaceId", w}}), false);
    RunInput reply;
    reply.provider_id = "p";
    reply.workspace_id = w;
    ASSERT_TRUE(register_run(state(), "c", reply));
    EXPECT_EQ(ok("workspace_busy", {{"workspaceId", w}}), true);
    EXPECT_TRUE(failure("workspace_busy", Json::object()).is_string());
}

}  // namespace
}  // namespace praxle::desktop::testing
