#include "queue/task_common.hpp"

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"

namespace praxle::desktop {

CommandError convert_storage_error(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

CommandError task_changed_error() {
    return CommandError{ErrorCode::InvalidInput,
                        "the task changed meanwhile; look at it again and retry"};
}

CommandError task_not_found_error() {
    return CommandError{ErrorCode::NotFound, "task not found"};
}

CommandError delegated_job_error() {
    return CommandError{ErrorCode::InvalidInput,
                        "a delegated job can't be queued again; ask the leader to delegate it "
                        "again"};
}

Expected<storage::Task, CommandError> load_command_task(AppState& state, std::string_view id) {
    auto loaded = state.db.with([&](DatabaseLock& lock) { return storage::load_task(lock, id); });
    if (!loaded)
        return unexpected(convert_storage_error(loaded.error()));
    if (!*loaded)
        return unexpected(task_not_found_error());
    return std::move(**loaded);
}

void emit_task_updated(App& app, const storage::Task& task) {
    emit_app_event(app, TaskUpdated{task});
}

const storage::Task& notify_task_changed(App& app, AppState& state, const storage::Task& task) {
    emit_task_updated(app, task);
    state.queue_notify.notify_one();
    return task;
}

bool is_finished_status(TaskStatus status) {
    return status == TaskStatus::Completed || status == TaskStatus::Failed ||
           status == TaskStatus::Cancelled || status == TaskStatus::Interrupted;
}

bool is_running_status(TaskStatus status) {
    return status == TaskStatus::Running || status == TaskStatus::WaitingForApproval;
}

}  // namespace praxle::desktop
