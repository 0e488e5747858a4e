// Start-up recovery on a database left behind by a stop in the middle of work.

#include "praxle/storage/recovery.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "praxle/platform/child_groups.hpp"

#include "praxle/storage/tool_action.hpp"
#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;
using V = std::vector<std::string>;

class RecoveryTest : public testing::StorageTest {
  protected:
    void seed_crash() {
        exec(R"sql(
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', '/w', 't', 't');
            INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at)
                VALUES ('p', 'p', 'ollama', 'u', 'loopback', 't', 't');
            INSERT INTO chat_sessions (id, workspace_id, provider_id, model_id, title, created_at, updated_at)
                VALUES ('s', 'w', 'p', 'm', 'c', 't', 't');
            INSERT INTO chat_messages (id, session_id, role, content, reasoning, status, created_at) VALUES
                ('m1', 's', 'user', 'hi', '', 'complete', 't'),
                ('m2', 's', 'assistant', 'partial repl', 'thinking', 'streaming', 't');
            INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments, status,
                                      decision, model_result, created_at, finished_at) VALUES
                ('a1', 's', 'm2', 'c1', 'edit_file', 'write', 's', '{}', 'awaiting_approval', NULL, NULL, 't', NULL),
                ('a2', 's', 'm2', 'c2', 'run_command', 'execute', 's', '{}', 'running', 'approved', 'old', 't', NULL),
                ('a3', 's', 'm2', 'c3', 'workspace_read', 'read', 's', '{}', 'done', 'auto', 'file text', 't', 'done-at');
            INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, position, status, job_type,
                               created_at, updated_at) VALUES
                ('t1', 'w', 't', 'p', 'm', 'ask', 1, 'running', NULL, 't', 't'),
                ('t2', 'w', 't', 'p', 'm', 'ask', 2, 'waiting_for_approval', NULL, 't', 't'),
                ('t3', 'w', 't', 'p', 'm', 'ask', 3, 'running', 'code_task', 't', 't'),
                ('t4', 'w', 't', 'p', 'm', 'ask', 4, 'paused', NULL, 't', 't'),
                ('t5', 'w', 't', 'p', 'm', 'ask', 5, 'queued', NULL, 't', 't');
            INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, direct, changed_files,
                                   created_at) VALUES
                ('a1', 's', 'code_task', 'p', 'w', 'running', 1, '[]', 't'),
                ('a3', 's', 'summarize_file', 'p', 'w', 'done', 0, '[]', 't');
        )sql");
    }
};

TEST_F(RecoveryTest, CrashedDatabaseRecoversToTheExpectedRows) {
    seed_crash();
    ok(recover_interrupted_work(conn));
    EXPECT_EQ(texts("SELECT id || ',' || status || ',' || content || ',' || reasoning FROM "
                    "chat_messages ORDER BY rowid"),
              (V{"m1,complete,hi,", "m2,interrupted,partial repl,thinking"}));
    EXPECT_EQ(texts("SELECT id || ',' || status || ',' || COALESCE(decision, '-') || ',' || "
                    "model_result || ',' || "
                    "(finished_at IS NOT NULL) FROM tool_actions ORDER BY rowid"),
              (V{"a1,interrupted,-," + std::string(kInterruptedActionResult) + ",1",
                 "a2,interrupted,approved," + std::string(kInterruptedActionResult) + ",1",
                 "a3,done,auto,file text,1"}));
    EXPECT_EQ(texts("SELECT id || ',' || status || ',' || COALESCE(error, '-') || ',' || "
                    "(finished_at IS NOT NULL) "
                    "FROM tasks ORDER BY id"),
              (V{"t1,interrupted,Praxle stopped while this task was running. Check the workspace, "
                 "then retry.,1",
                 "t2,interrupted,Praxle stopped while this task was running. Check the workspace, "
                 "then retry.,1",
                 "t3,interrupted,Praxle stopped while this job was running. Ask the leader to "
                 "delegate it again.,1",
                 "t4,paused,-,0", "t5,queued,-,0"}));
    EXPECT_EQ(texts("SELECT task_id || ',' || from_status || ',' || to_status || ',' || note FROM "
                    "task_events ORDER BY task_id"),
              (V{"t1,running,interrupted,Praxle stopped while this task ran",
                 "t2,waiting_for_approval,interrupted,Praxle stopped while this task ran",
                 "t3,running,interrupted,Praxle stopped while this task ran"}));
    EXPECT_EQ(texts("SELECT id || ',' || status || ',' || decision FROM team_jobs ORDER BY id"),
              (V{"a1,interrupted,unreviewed", "a3,done,discarded"}));

    // A second recovery finds nothing left to change.
    const auto after = testing::dump(conn);
    ok(recover_interrupted_work(conn));
    EXPECT_EQ(testing::dump(conn), after);
}

TEST_F(RecoveryTest, QuietDatabaseIsLeftUnchanged) {
    seed_crash();
    exec(
        "UPDATE chat_messages SET status = 'complete'; UPDATE tool_actions SET status = 'done';"
        "UPDATE tasks SET status = 'completed'; UPDATE team_jobs SET status = 'done', decision = "
        "'accepted';");
    const auto before = testing::dump(conn);
    ok(recover_interrupted_work(conn));
    EXPECT_EQ(testing::dump(conn), before);
}

TEST_F(RecoveryTest, FirstFailingStepEndsItAndTheNextRunFinishesTheRest) {
    seed_crash();
    exec(
        "CREATE TRIGGER no_task_events BEFORE INSERT ON task_events BEGIN SELECT RAISE(ABORT, "
        "'disk full'); END");
    auto failed = recover_interrupted_work(conn);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "disk full");
    EXPECT_EQ(count("chat_messages WHERE status = 'streaming'"), 0) << "the steps before stay done";
    EXPECT_EQ(count("tasks WHERE status = 'running'"), 2) << "the failed step changed nothing";
    EXPECT_EQ(count("team_jobs WHERE status = 'running'"), 1) << "later steps did not run";
    exec("DROP TRIGGER no_task_events");
    ok(recover_interrupted_work(conn));
    EXPECT_EQ(count("tasks WHERE status = 'running'"), 0);
    EXPECT_EQ(count("team_jobs WHERE status = 'running'"), 0);
}

// A process that leads its own group and waits to be killed.
pid_t start_group_leader() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    ::setpgid(pid, pid);
    return pid;
}

TEST_F(RecoveryTest, EndsTheCommandGroupsThatInterruptedActionsStillName) {
    seed_crash();
    const pid_t left_running = start_group_leader();
    const pid_t unrelated = start_group_leader();
    ASSERT_GT(left_running, 0);
    ASSERT_GT(unrelated, 0);
    auto stamp = platform::stamp_process(left_running).value();
    // The running command's group, and one whose pid went to a process that started later.
    ok(set_tool_action_process(conn, "a2", stamp));
    auto reused = platform::stamp_process(unrelated).value();
    reused.start_time -= 1;
    ok(set_tool_action_process(conn, "a1", reused));

    ok(recover_interrupted_work(conn));
    int status = 0;
    ASSERT_EQ(::waitpid(left_running, &status, 0), left_running);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(::waitpid(unrelated, &status, WNOHANG), 0) << "a reused pid was signalled";
    EXPECT_EQ(count("tool_actions WHERE process_pid IS NOT NULL"), 0);
    ::kill(unrelated, SIGKILL);
    ::waitpid(unrelated, &status, 0);

    // A finished action forgets its group.
    ok(set_tool_action_process(conn, "a3", stamp));
    ok(finish_tool_action(conn, "a3",
                          {ActionStatus::Done, "auto", "r", "kept", std::nullopt, std::nullopt}));
    EXPECT_EQ(count("tool_actions WHERE process_pid IS NOT NULL"), 0);
}

}  // namespace
}  // namespace praxle::storage
