#pragma once
// Tasks, their status history, and the one guarded routine every later status change goes through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

using praxle::Access;
using praxle::Approval;
using praxle::JobType;
using praxle::TaskStatus;

struct Task {
    std::string id;
    std::string workspace_id;
    std::optional<std::string> session_id;
    std::string title;
    std::string prompt;
    std::optional<std::string> provider_id;
    std::string model_id;
    Access access = Access::Ask;
    std::uint8_t priority = 50;  // 0..100
    std::int64_t position = 0;
    std::vector<std::string> depends_on;
    TaskStatus status = TaskStatus::Draft;
    std::uint32_t attempt = 0;
    std::optional<std::string> error;
    std::optional<std::string> next_attempt_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> parent_session_id;  // for a delegated job: the leader's chat
    std::optional<JobType> job_type;               // set only for delegated jobs
    bool pinned = false;
    Approval approval = Approval::Manual;
    std::optional<std::string> branch;
    bool operator==(const Task&) const = default;
};

struct TaskEvent {
    std::string task_id;
    std::optional<TaskStatus> from_status;  // none for the creation event
    TaskStatus to_status = TaskStatus::Failed;
    std::optional<std::string> note;
    std::string at;
    bool operator==(const TaskEvent&) const = default;
};

// Keep a column as it is, or set it to a value (none stores NULL).
struct ColumnChange {
    bool set = false;
    std::optional<std::string> value;
    static ColumnChange keep() { return {}; }
    static ColumnChange to(std::optional<std::string> value) { return {true, std::move(value)}; }
};

struct TaskTransition {
    ColumnChange error_change;
    ColumnChange next_attempt_change;
    std::optional<std::string> note;  // written into the event
    bool new_attempt = false;         // attempt + 1 and started_at = now
};

struct NewTask {
    std::string workspace_id;
    std::string title;
    std::string prompt;
    std::string provider_id;
    std::string model_id;
    std::vector<std::string> depends_on;
    std::optional<std::string> branch;
    bool draft = false;
    Access access = Access::Ask;
    Approval approval = Approval::Manual;
    std::uint8_t priority = 50;
};

struct TaskScan {
    std::vector<Task> tasks;  // unfinished in queue order, then the finished ones they wait on
    std::vector<std::string> unreadable;  // dependencies whose rows cannot be read
};

inline constexpr std::string_view kTaskColumns =
    "id, workspace_id, session_id, title, prompt, provider_id, model_id, access, priority, "
    "position, depends_on, "
    "status, attempt, error, next_attempt_at, created_at, updated_at, started_at, finished_at, "
    "parent_session_id, "
    "job_type, pinned, approval, branch";

inline constexpr std::size_t kBoardFinishedPerWorkspace = 100;
inline constexpr std::string_view kInterruptedTaskNote = "Praxle stopped while this task ran";
inline constexpr std::string_view kInterruptedTaskError =
    "Praxle stopped while this task was running. Check the workspace, then retry.";
inline constexpr std::string_view kInterruptedJobError =
    "Praxle stopped while this job was running. Ask the leader to delegate it again.";

std::optional<TaskStatus> parse_task_status(std::string_view word);

// Words are checked in the order access, status, approval, depends_on, job_type (Invalid);
// priority is clamped into 0..100.
Result<Task> task_from_row(const Row& row);
// Never fails on words: an unknown from_status reads as none, an unknown to_status as failed.
Result<TaskEvent> task_event_from_row(const Row& row);
// Every row of a prepared task query; unreadable rows are skipped with a line on standard error.
Result<std::vector<Task>> collect_task_rows(Statement& stmt);

Result<Task> insert_task(Connection& conn, const NewTask& task);
Result<std::optional<Task>> load_task(Connection& conn, std::string_view id);
Result<Task> reload_task(Connection& conn, std::string_view id);
// Moves the task to `to` in one transaction with its event, when it is in `expected` (or, with
// none, in any status); none when the task does not exist or is not in that status.
Result<std::optional<Task>> transition_task(Connection& conn, std::string_view id, TaskStatus to,
                                            const TaskTransition& change,
                                            std::optional<TaskStatus> expected);
Result<Task> transition_task_or_fail(Connection& conn, std::string_view id, TaskStatus to,
                                     const TaskTransition& change);
// A queued task starts a new attempt (and loses its pin); none when it is not queued.
Result<std::optional<Task>> start_queued_task(Connection& conn, std::string_view id,
                                              std::string_view note);
// Pinning unpins every other task of the workspace.
Result<Task> update_task_pinned(Connection& conn, std::string_view id, bool pinned);
Result<void> update_task_model(Connection& conn, std::string_view id, std::string_view provider_id,
                               std::string_view model_id);
// The stored priority becomes min(priority, 100) and updated_at now.
Result<void> update_task_priority(Connection& conn, std::string_view id, std::uint8_t priority);
// The chat a task runs in; updated_at becomes now.
Result<void> update_task_session(Connection& conn, std::string_view id,
                                 std::string_view session_id);

struct TaskPlace {
    std::string id;
    std::int64_t position = 0;
};
// The workspace's task right before (up) or after `position`, whatever its status.
Result<std::optional<TaskPlace>> task_neighbour(Connection& conn, std::string_view workspace_id,
                                                std::int64_t position, bool up);
// Exchanges the positions of two tasks in one transaction; updated_at stays.
Result<void> swap_task_positions(Connection& conn, const TaskPlace& a, const TaskPlace& b);
// Gives each listed task its position, with updated_at now, in one transaction.
Result<void> write_task_positions(Connection& conn, const std::vector<TaskPlace>& places);

struct QueuedDependencies {
    std::string id;
    std::vector<std::string> depends_on;
};
// The queued tasks with their dependency lists, in row order; a list that does not decode is
// read as empty.
Result<std::vector<QueuedDependencies>> load_queued_dependencies(Connection& conn);
// Deletes the row; its events go with it and team jobs lose their link to it.
Result<void> delete_task_record(Connection& conn, std::string_view id);

// The delegated jobs a leader's chat started; their events go with them by their foreign key.
Result<void> delete_delegated_tasks(Connection& conn, std::string_view parent_session_id);
Result<std::vector<TaskEvent>> load_task_events(Connection& conn, std::string_view task_id);
Result<TaskScan> load_unfinished_tasks(Connection& conn);
// Every unfinished task plus the latest finished non-job tasks of each workspace.
Result<std::vector<Task>> load_task_board(Connection& conn);
// Start-up: running and waiting tasks become interrupted, each with an event.
Result<std::int64_t> interrupt_running_tasks(Connection& conn);

}  // namespace praxle::storage
