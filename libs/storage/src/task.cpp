#include "praxle/storage/task.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "praxle/base/ids.hpp"
#include "praxle/base/string_list.hpp"
#include "praxle/base/time.hpp"
#include "rows.hpp"

namespace praxle::storage {
namespace {

const std::string kSelectTask = "SELECT " + std::string(kTaskColumns) + " FROM tasks ";

bool is_finished(TaskStatus status) {
    return status == TaskStatus::Completed || status == TaskStatus::Failed ||
           status == TaskStatus::Cancelled;
}

// The task commands show these texts as they are, without the prefix of an invalid value.
StorageError vanished_or_changed(std::string_view id) {
    return StorageError::refused("task " + std::string(id) + " vanished or changed status");
}

}  // namespace

std::optional<TaskStatus> parse_task_status(std::string_view word) {
    return from_word<TaskStatus>(word);
}

Result<Task> task_from_row(const Row& row) {
    Task t;
    t.access = TRY(detail::strict_word<Access>(row, 7, "unknown access"));
    t.status = TRY(detail::strict_word<TaskStatus>(row, 11, "unknown task status"));
    t.approval = TRY(detail::strict_word<Approval>(row, 22, "unknown approval"));
    const std::string depends_on = TRY(row_get_text(row, 10));
    auto deps = decode_string_list(depends_on);
    if (!deps) {
        return unexpected(StorageError::invalid("invalid depends_on " + debug_quote(depends_on) +
                                                ": " + deps.error().text()));
    }
    t.depends_on = std::move(*deps);
    if (auto job_type = TRY(row_get_opt_text(row, 20))) {
        auto parsed = from_word<JobType>(*job_type);
        if (!parsed)
            return unexpected(detail::unknown_word("unknown job type", *job_type));
        t.job_type = *parsed;
    }
    t.id = TRY(row_get_text(row, 0));
    t.workspace_id = TRY(row_get_text(row, 1));
    t.session_id = TRY(row_get_opt_text(row, 2));
    t.title = TRY(row_get_text(row, 3));
    t.prompt = TRY(row_get_text(row, 4));
    t.provider_id = TRY(row_get_opt_text(row, 5));
    t.model_id = TRY(row_get_text(row, 6));
    t.priority =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(TRY(row_get_i64(row, 8)), 0, 100));
    t.position = TRY(row_get_i64(row, 9));
    t.attempt = TRY(row_get_u32(row, 12));
    t.error = TRY(row_get_opt_text(row, 13));
    t.next_attempt_at = TRY(row_get_opt_text(row, 14));
    t.created_at = TRY(row_get_text(row, 15));
    t.updated_at = TRY(row_get_text(row, 16));
    t.started_at = TRY(row_get_opt_text(row, 17));
    t.finished_at = TRY(row_get_opt_text(row, 18));
    t.parent_session_id = TRY(row_get_opt_text(row, 19));
    t.pinned = TRY(row_get_flag(row, 21));
    t.branch = TRY(row_get_opt_text(row, 23));
    return t;
}

Result<TaskEvent> task_event_from_row(const Row& row) {
    TaskEvent e;
    e.task_id = TRY(row_get_text(row, 0));
    if (auto from = TRY(row_get_opt_text(row, 1)))
        e.from_status = parse_task_status(*from);
    e.to_status = parse_task_status(TRY(row_get_text(row, 2))).value_or(TaskStatus::Failed);
    e.note = TRY(row_get_opt_text(row, 3));
    e.at = TRY(row_get_text(row, 4));
    return e;
}

Result<std::vector<Task>> collect_task_rows(Statement& stmt) {
    return detail::collect_skipping(stmt, "task", task_from_row);
}

Result<std::optional<Task>> load_task(Connection& conn, std::string_view id) {
    return query_one(conn, kSelectTask + "WHERE id = ?1", {id}, task_from_row);
}

Result<Task> reload_task(Connection& conn, std::string_view id) {
    auto task = TRY(load_task(conn, id));
    if (!task)
        return unexpected(StorageError::refused("task " + std::string(id) + " vanished"));
    return std::move(*task);
}

Result<Task> insert_task(Connection& conn, const NewTask& n) {
    const std::string id = new_uuid_v4();
    const std::string now = now_rfc3339();
    auto next = TRY(query_one(conn, "SELECT COALESCE(MAX(position), 0) + 1 FROM tasks", {},
                              [](const Row& row) { return row_get_i64(row, 0); }));
    const std::int64_t position = next.value_or(1);
    TRY(in_transaction(conn, [&]() -> Result<void> {
        const std::string depends_on = encode_string_list(n.depends_on);
        const std::string_view status = n.draft ? "draft" : "queued";
        TRY(conn.execute(
            "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, "
            "approval, "
            "priority, position, depends_on, status, created_at, updated_at, branch) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14)",
            {id, n.workspace_id, n.title, n.prompt, n.provider_id, n.model_id, to_word(n.access),
             to_word(n.approval), std::min<int>(n.priority, 100), position, depends_on, status, now,
             n.branch}));
        TRY(
            conn.execute("INSERT INTO task_events (task_id, from_status, to_status, note, at) "
                         "VALUES (?1, NULL, ?2, 'created', ?3)",
                         {id, status, now}));
        return {};
    }));
    return reload_task(conn, id);
}

Result<std::optional<Task>> transition_task(Connection& conn, std::string_view id, TaskStatus to,
                                            const TaskTransition& change,
                                            std::optional<TaskStatus> expected) {
    const std::string now = now_rfc3339();
    auto tx = TRY(Transaction::begin(conn));
    auto before = TRY(load_task(conn, id));
    if (!before)
        return std::nullopt;  // rolled back by tx
    std::optional<std::string_view> expected_word;
    if (expected)
        expected_word = to_word(*expected);
    const auto changed =
        TRY(conn.execute("UPDATE tasks SET status = ?2, updated_at = ?3, "
                         "error = CASE WHEN ?4 THEN ?5 ELSE error END, "
                         "next_attempt_at = CASE WHEN ?6 THEN ?7 ELSE next_attempt_at END, "
                         "attempt = attempt + ?8, "
                         "started_at = CASE WHEN ?8 = 1 THEN ?3 ELSE started_at END, "
                         "finished_at = CASE WHEN ?9 THEN ?3 ELSE NULL END "
                         "WHERE id = ?1 AND (?10 IS NULL OR status = ?10)",
                         {id, to_word(to), now, change.error_change.set, change.error_change.value,
                          change.next_attempt_change.set, change.next_attempt_change.value,
                          change.new_attempt, is_finished(to), expected_word}));
    if (changed == 0)
        return std::nullopt;
    TRY(
        conn.execute("INSERT INTO task_events (task_id, from_status, to_status, note, at) VALUES "
                     "(?1, ?2, ?3, ?4, ?5)",
                     {id, to_word(before->status), to_word(to), change.note, now}));
    TRY(tx.commit());
    return load_task(conn, id);
}

Result<Task> transition_task_or_fail(Connection& conn, std::string_view id, TaskStatus to,
                                     const TaskTransition& change) {
    auto task = TRY(transition_task(conn, id, to, change, std::nullopt));
    if (!task)
        return unexpected(vanished_or_changed(id));
    return std::move(*task);
}

Result<std::optional<Task>> start_queued_task(Connection& conn, std::string_view id,
                                              std::string_view note) {
    TaskTransition change{ColumnChange::to(std::nullopt), ColumnChange::to(std::nullopt),
                          std::string(note), true};
    auto task = TRY(transition_task(conn, id, TaskStatus::Running, change, TaskStatus::Queued));
    if (!task || !task->pinned)
        return task;
    // A started task gives up its pin; this is no status change, so no event and no updated_at.
    TRY(conn.execute("UPDATE tasks SET pinned = 0 WHERE id = ?1", {id}));
    return load_task(conn, id);
}

Result<Task> update_task_pinned(Connection& conn, std::string_view id, bool pinned) {
    const Task task = TRY(reload_task(conn, id));
    TRY(in_transaction(conn, [&]() -> Result<void> {
        if (pinned) {
            TRY(conn.execute("UPDATE tasks SET pinned = 0 WHERE workspace_id = ?1 AND id != ?2",
                             {task.workspace_id, id}));
        }
        const std::string now = now_rfc3339();
        TRY(conn.execute("UPDATE tasks SET pinned = ?2, updated_at = ?3 WHERE id = ?1",
                         {id, pinned, now}));
        return {};
    }));
    return reload_task(conn, id);
}

Result<void> update_task_model(Connection& conn, std::string_view id, std::string_view provider_id,
                               std::string_view model_id) {
    const std::string now = now_rfc3339();
    TRY(conn.execute(
        "UPDATE tasks SET provider_id = ?2, model_id = ?3, updated_at = ?4 WHERE id = ?1",
        {id, provider_id, model_id, now}));
    return {};
}

Result<void> update_task_priority(Connection& conn, std::string_view id, std::uint8_t priority) {
    const std::string now = now_rfc3339();
    TRY(conn.execute("UPDATE tasks SET priority = ?2, updated_at = ?3 WHERE id = ?1",
                     {id, std::min<int>(priority, 100), now}));
    return {};
}

Result<void> update_task_session(Connection& conn, std::string_view id,
                                 std::string_view session_id) {
    const std::string now = now_rfc3339();
    TRY(conn.execute("UPDATE tasks SET session_id = ?2, updated_at = ?3 WHERE id = ?1",
                     {id, session_id, now}));
    return {};
}

Result<std::optional<TaskPlace>> task_neighbour(Connection& conn, std::string_view workspace_id,
                                                std::int64_t position, bool up) {
    const std::string_view sql =
        up ? "SELECT id, position FROM tasks WHERE workspace_id = ?1 AND position < ?2 ORDER BY "
             "position DESC LIMIT 1"
           : "SELECT id, position FROM tasks WHERE workspace_id = ?1 AND position > ?2 ORDER BY "
             "position ASC LIMIT 1";
    return query_one(conn, sql, {workspace_id, position}, [](const Row& row) -> Result<TaskPlace> {
        TaskPlace place;
        place.id = TRY(row_get_text(row, 0));
        place.position = TRY(row_get_i64(row, 1));
        return place;
    });
}

Result<void> swap_task_positions(Connection& conn, const TaskPlace& a, const TaskPlace& b) {
    return in_transaction(conn, [&]() -> Result<void> {
        TRY(conn.execute("UPDATE tasks SET position = ?2 WHERE id = ?1", {a.id, b.position}));
        TRY(conn.execute("UPDATE tasks SET position = ?2 WHERE id = ?1", {b.id, a.position}));
        return {};
    });
}

Result<void> write_task_positions(Connection& conn, const std::vector<TaskPlace>& places) {
    return in_transaction(conn, [&]() -> Result<void> {
        for (const TaskPlace& place : places) {
            const std::string now = now_rfc3339();
            TRY(conn.execute("UPDATE tasks SET position = ?2, updated_at = ?3 WHERE id = ?1",
                             {place.id, place.position, now}));
        }
        return {};
    });
}

Result<std::vector<QueuedDependencies>> load_queued_dependencies(Connection& conn) {
    return query_all(conn,
                     "SELECT id, depends_on FROM tasks "
                     "WHERE status NOT IN ('completed', 'failed', 'cancelled', 'interrupted') "
                     "AND status = 'queued'",
                     {}, [](const Row& row) -> Result<QueuedDependencies> {
                         QueuedDependencies queued;
                         queued.id = TRY(row_get_text(row, 0));
                         auto deps = decode_string_list(TRY(row_get_text(row, 1)));
                         if (deps)
                             queued.depends_on = std::move(*deps);
                         return queued;
                     });
}

Result<void> delete_task_record(Connection& conn, std::string_view id) {
    TRY(conn.execute("DELETE FROM tasks WHERE id = ?1", {id}));
    return {};
}

Result<void> delete_delegated_tasks(Connection& conn, std::string_view parent_session_id) {
    TRY(conn.execute("DELETE FROM tasks WHERE parent_session_id = ?1", {parent_session_id}));
    return {};
}

Result<std::vector<TaskEvent>> load_task_events(Connection& conn, std::string_view task_id) {
    return query_all(conn,
                     "SELECT task_id, from_status, to_status, note, at FROM task_events WHERE "
                     "task_id = ?1 ORDER BY id",
                     {task_id}, task_event_from_row);
}

Result<TaskScan> load_unfinished_tasks(Connection& conn) {
    TaskScan scan;
    {
        auto stmt = TRY(
            conn.prepare(kSelectTask +
                         "WHERE status NOT IN ('completed', 'failed', 'cancelled', 'interrupted') "
                         "ORDER BY pinned DESC, position ASC"));
        scan.tasks = TRY(collect_task_rows(stmt));
    }
    std::set<std::string, std::less<>> seen;
    for (const auto& t : scan.tasks)
        seen.insert(t.id);
    // Finished dependencies decide whether a queued task may start; read them in the order met.
    const std::size_t unfinished = scan.tasks.size();
    for (std::size_t i = 0; i < unfinished; ++i) {
        const std::vector<std::string> deps = scan.tasks[i].depends_on;
        for (const auto& dep : deps) {
            if (!seen.insert(dep).second)
                continue;
            auto task = load_task(conn, dep);
            if (!task) {
                if (!task.error().is_invalid())
                    return unexpected(std::move(task).error());
                const std::string line = "unreadable task row " + dep +
                                         ", which another task waits on: " + task.error().message +
                                         "\n";
                std::fputs(line.c_str(), stderr);
                scan.unreadable.push_back(dep);
            } else if (*task) {
                scan.tasks.push_back(std::move(**task));
            }
        }
    }
    return scan;
}

Result<std::vector<Task>> load_task_board(Connection& conn) {
    std::vector<Task> board = TRY(load_unfinished_tasks(conn)).tasks;
    std::set<std::string, std::less<>> seen;
    for (const auto& t : board)
        seen.insert(t.id);
    const auto workspaces =
        TRY(query_all(conn,
                      "SELECT id FROM workspaces w WHERE EXISTS (SELECT 1 FROM tasks WHERE "
                      "workspace_id = w.id)",
                      {}, [](const Row& row) { return row_get_text(row, 0); }));
    for (const auto& workspace : workspaces) {
        auto stmt =
            TRY(conn.prepare(kSelectTask +
                             "WHERE workspace_id = ?1 AND job_type IS NULL "
                             "AND status IN ('completed', 'failed', 'cancelled', 'interrupted') "
                             "ORDER BY finished_at DESC, position DESC LIMIT ?2"));
        TRY(stmt.bind({workspace, static_cast<long long>(kBoardFinishedPerWorkspace)}));
        for (auto& t : TRY(collect_task_rows(stmt))) {
            if (seen.insert(t.id).second)
                board.push_back(std::move(t));
        }
    }
    std::stable_sort(board.begin(), board.end(), [](const Task& a, const Task& b) {
        if (a.pinned != b.pinned)
            return a.pinned;
        return a.position < b.position;
    });
    return board;
}

Result<std::int64_t> interrupt_running_tasks(Connection& conn) {
    const std::string now = now_rfc3339();
    return in_transaction(conn, [&]() -> Result<std::int64_t> {
        // Events first, so they carry each task's status at the moment the program stopped.
        TRY(
            conn.execute("INSERT INTO task_events (task_id, from_status, to_status, note, at) "
                         "SELECT id, status, 'interrupted', ?2, ?1 FROM tasks "
                         "WHERE status IN ('running', 'waiting_for_approval')",
                         {now, kInterruptedTaskNote}));
        return conn.execute(
            "UPDATE tasks SET status = 'interrupted', updated_at = ?1, finished_at = ?1, "
            "error = CASE WHEN job_type IS NULL THEN ?2 ELSE ?3 END "
            "WHERE status IN ('running', 'waiting_for_approval')",
            {now, kInterruptedTaskError, kInterruptedJobError});
    });
}

}  // namespace praxle::storage
