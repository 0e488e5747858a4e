// Tasks: creation, guarded transitions with their events, pins, the queue scan and the board.

#include "praxle/storage/task.hpp"

#include <gtest/gtest.h>

#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;
using V = std::vector<std::string>;

class TaskTest : public testing::StorageTest {
  protected:
    void SetUp() override {
        add_workspace("w1");
        add_workspace("w2");
        add_provider("p1");
    }
    Task task(const char* title, bool draft = false, const char* workspace = "w1",
              V depends_on = {}) {
        NewTask n;
        n.workspace_id = workspace;
        n.title = title;
        n.prompt = "do it";
        n.provider_id = "p1";
        n.model_id = "m";
        n.depends_on = std::move(depends_on);
        n.draft = draft;
        n.access = Access::Edit;
        n.priority = 200;
        return ok(insert_task(conn, n));
    }
    std::vector<TaskEvent> events(const Task& t) { return ok(load_task_events(conn, t.id)); }
    void force(const std::string& sql) {
        exec("PRAGMA ignore_check_constraints = 1; " + sql +
             "; PRAGMA ignore_check_constraints = 0;");
    }
    static V titles(const std::vector<Task>& list) {
        V out;
        for (const auto& t : list)
            out.push_back(t.title);
        return out;
    }
};

TEST_F(TaskTest, NewTasksTakeTheNextPositionAndOneEvent) {
    const Task a = task("a", true);
    const Task b = task("b", false, "w2");
    EXPECT_EQ(a.position, 1);
    EXPECT_EQ(b.position, 2);
    EXPECT_EQ(a.status, TaskStatus::Draft);
    EXPECT_EQ(b.status, TaskStatus::Queued);
    EXPECT_EQ(a.attempt, 0u);
    EXPECT_EQ(a.priority, 100) << "priority is brought down to 100";
    EXPECT_EQ(a.approval, Approval::Manual);
    EXPECT_EQ(
        events(a),
        (std::vector<TaskEvent>{{a.id, std::nullopt, TaskStatus::Draft, "created", a.created_at}}));

    NewTask chatty;
    chatty.workspace_id = "w1";
    chatty.provider_id = "p1";
    chatty.access = Access::None;
    auto refused = insert_task(conn, chatty);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("CHECK constraint failed"), std::string::npos);
    EXPECT_EQ(count("task_events"), 2) << "the failed insert left no event behind";
}

TEST_F(TaskTest, GuardedTransitionWritesNoEventOnMismatchAndOneOtherwise) {
    const Task t = task("t");
    ASSERT_TRUE(ok(start_queued_task(conn, t.id, "started")));
    EXPECT_EQ(ok(transition_task(conn, t.id, TaskStatus::Paused, {}, TaskStatus::Queued)),
              std::nullopt);
    EXPECT_EQ(events(t).size(), 2u);
    EXPECT_EQ(ok(transition_task(conn, "nope", TaskStatus::Paused, {}, std::nullopt)),
              std::nullopt);

    TaskTransition done;
    done.note = "all good";
    const Task completed =
        ok(transition_task(conn, t.id, TaskStatus::Completed, done, std::nullopt)).value();
    EXPECT_EQ(completed.finished_at, std::optional<std::string>(completed.updated_at));
    const auto history = events(t);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history.back().from_status, TaskStatus::Running);
    EXPECT_EQ(history.back().note, std::optional<std::string>("all good"));

    // A move to the same status still leaves an event; leaving a finished status clears
    // finished_at.
    ok(transition_task(conn, t.id, TaskStatus::Completed, {}, std::nullopt));
    EXPECT_EQ(events(t).size(), 4u);
    TaskTransition retry;
    retry.error_change = ColumnChange::to("boom");
    retry.next_attempt_change = ColumnChange::to("2030-01-01T00:00:00.000Z");
    const Task queued = ok(transition_task_or_fail(conn, t.id, TaskStatus::Queued, retry));
    EXPECT_EQ(queued.finished_at, std::nullopt);
    EXPECT_EQ(queued.error, std::optional<std::string>("boom"));
    EXPECT_EQ(queued.next_attempt_at, std::optional<std::string>("2030-01-01T00:00:00.000Z"));
    const Task kept = ok(transition_task_or_fail(conn, t.id, TaskStatus::Paused, {}));
    EXPECT_EQ(kept.error, std::optional<std::string>("boom")) << "keep leaves the column";
    EXPECT_EQ(transition_task_or_fail(conn, "nope", TaskStatus::Paused, {}).error().display(),
              "task nope vanished or changed status");
}

TEST_F(TaskTest, FailingEventInsertRollsTheTransitionBack) {
    const Task t = task("t");
    exec(
        "CREATE TRIGGER no_events BEFORE INSERT ON task_events BEGIN SELECT RAISE(ABORT, 'events "
        "are full'); END");
    auto failed = transition_task(conn, t.id, TaskStatus::Running, {}, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "events are full");
    EXPECT_EQ(ok(load_task(conn, t.id))->status, TaskStatus::Queued);
    EXPECT_FALSE(conn.in_transaction());
}

TEST_F(TaskTest, StartingAPinnedQueuedTask) {
    const Task t = task("t");
    ok(update_task_pinned(conn, t.id, true));
    const Task started = ok(start_queued_task(conn, t.id, "go")).value();
    EXPECT_EQ(started.status, TaskStatus::Running);
    EXPECT_FALSE(started.pinned);
    EXPECT_EQ(started.attempt, 1u);
    EXPECT_EQ(started.error, std::nullopt);
    EXPECT_EQ(started.next_attempt_at, std::nullopt);
    EXPECT_EQ(started.started_at, std::optional<std::string>(started.updated_at));
    EXPECT_EQ(ok(start_queued_task(conn, t.id, "again")), std::nullopt);
}

TEST_F(TaskTest, PinningUnpinsTheRestOfTheWorkspaceOnly) {
    const Task a = task("a"), b = task("b"), other = task("c", false, "w2");
    ok(update_task_pinned(conn, a.id, true));
    ok(update_task_pinned(conn, other.id, true));
    ok(update_task_pinned(conn, b.id, true));
    EXPECT_EQ(texts("SELECT title || pinned FROM tasks ORDER BY title"), (V{"a0", "b1", "c1"}));
    EXPECT_EQ(update_task_pinned(conn, "nope", true).error().display(), "task nope vanished");
}

TEST_F(TaskTest, RowReaderChecksWordsInOrderAndClampsPriority) {
    const Task t = task("t");
    exec("UPDATE tasks SET priority = 100");
    force("UPDATE tasks SET priority = -5");
    EXPECT_EQ(ok(load_task(conn, t.id))->priority, 0);
    force("UPDATE tasks SET priority = 250");
    EXPECT_EQ(ok(load_task(conn, t.id))->priority, 100);

    const struct {
        const char* change;
        const char* text;
    } cases[] = {
        {"access = 'admin', status = 'done'", "unknown access \"admin\""},
        {"access = 'ask', status = 'done', approval = 'x'", "unknown task status \"done\""},
        {"status = 'queued', approval = 'x', depends_on = '[1]'", "unknown approval \"x\""},
        {"approval = 'auto', job_type = 'translate', depends_on = '[1]'",
         "invalid depends_on \"[1]\": "},
        {"depends_on = '[]', job_type = 'translate'", "unknown job type \"translate\""},
    };
    for (const auto& c : cases) {
        force(std::string("UPDATE tasks SET ") + c.change);
        auto read = load_task(conn, t.id);
        ASSERT_FALSE(read) << c.change;
        EXPECT_EQ(read.error().kind, StorageError::Kind::Invalid);
        EXPECT_EQ(read.error().message.rfind(c.text, 0), 0u) << read.error().message;
    }
    exec("UPDATE tasks SET job_type = NULL, attempt = 4294967296");
    EXPECT_EQ(load_task(conn, t.id).error().kind, StorageError::Kind::Sqlite);
}

TEST_F(TaskTest, UnfinishedScanAddsFinishedDependenciesAndNamesUnreadableOnes) {
    const Task done = task("done");
    ok(transition_task_or_fail(conn, done.id, TaskStatus::Completed, {}));
    const Task weird = task("weird");
    const Task broken = task("broken");
    const Task waiting =
        task("waiting", false, "w1", V{done.id, "deleted-task", weird.id, done.id});
    const Task pinned = task("pinned");
    ok(update_task_pinned(conn, pinned.id, true));
    force("UPDATE tasks SET status = 'cancelled', access = 'admin' WHERE id = '" + weird.id + "'");
    force("UPDATE tasks SET status = 'done' WHERE id = '" + broken.id + "'");

    ::testing::internal::CaptureStderr();
    const TaskScan scan = ok(load_unfinished_tasks(conn));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(titles(scan.tasks), (V{"pinned", "waiting", "done"}));
    EXPECT_EQ(scan.unreadable, V{weird.id});
    EXPECT_EQ(log,
              "skipping unreadable task row: unknown task status \"done\"\n"
              "unreadable task row " +
                  weird.id + ", which another task waits on: unknown access \"admin\"\n");
}

TEST_F(TaskTest, BoardShowsTheLatestFinishedPerWorkspace) {
    for (int i = 0; i < 103; ++i) {
        const Task t = task(("f" + std::to_string(i)).c_str());
        ok(transition_task_or_fail(conn, t.id, TaskStatus::Failed, {}));
    }
    exec(
        "UPDATE tasks SET finished_at = printf('2025-01-01T00:%02d:%02d.000Z', position / 60, "
        "position % 60)");
    const Task job = task("job running");
    const Task finished_job = task("job finished");
    exec("UPDATE tasks SET job_type = 'code_task' WHERE id IN ('" + job.id + "', '" +
         finished_job.id + "')");
    ok(transition_task_or_fail(conn, finished_job.id, TaskStatus::Completed, {}));
    const Task queued = task("queued", false, "w2");
    ok(update_task_pinned(conn, queued.id, true));

    const auto board = ok(load_task_board(conn));
    EXPECT_EQ(board.size(), 102u);  // 100 finished of w1, the running job, the queued task
    EXPECT_EQ(board.front().title, "queued");
    EXPECT_EQ(board[1].title, "f3") << "the three earliest finished tasks are left off";
    const auto titles_on_board = titles(board);
    EXPECT_NE(std::find(titles_on_board.begin(), titles_on_board.end(), "job running"),
              titles_on_board.end());
    EXPECT_EQ(std::find(titles_on_board.begin(), titles_on_board.end(), "job finished"),
              titles_on_board.end());
}

TEST_F(TaskTest, EventWordsNeverFailTheirRow) {
    const Task t = task("t");
    force("UPDATE task_events SET from_status = 'nonsense', to_status = 'nonsense'");
    EXPECT_EQ(events(t), (std::vector<TaskEvent>{
                             {t.id, std::nullopt, TaskStatus::Failed, "created", t.created_at}}));
}

TEST_F(TaskTest, ModelChangeWritesNoEvent) {
    const Task t = task("t");
    add_provider("p2");
    ok(update_task_model(conn, t.id, "p2", "qwen"));
    ok(update_task_model(conn, "nope", "p2", "qwen"));
    const Task changed = ok(load_task(conn, t.id)).value();
    EXPECT_EQ(changed.provider_id, std::optional<std::string>("p2"));
    EXPECT_EQ(changed.model_id, "qwen");
    EXPECT_EQ(events(t).size(), 1u);
}

}  // namespace
}  // namespace praxle::storage
