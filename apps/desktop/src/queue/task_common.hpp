#pragma once
// What the task commands share: loading the task a command names, announcing a changed task,
// and the errors every task command answers with.

#include <string_view>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/error.hpp"
#include "praxle/storage/task.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// A storage failure as the command error storage, with the storage error's own text.
CommandError convert_storage_error(const storage::StorageError& error);
// invalid_input "the task changed meanwhile; look at it again and retry".
CommandError task_changed_error();
// not_found "task not found".
CommandError task_not_found_error();
// The refusal of every command that would queue a delegated job's task again.
CommandError delegated_job_error();

// The task under the database lock; not_found "task not found" when there is none.
Expected<storage::Task, CommandError> load_command_task(AppState& state, std::string_view id);

// task_updated with the task, then one wake-up of the scheduler. Called with no lock held.
const storage::Task& notify_task_changed(App& app, AppState& state, const storage::Task& task);

// Written by the scheduler and the runner as well.
void emit_task_updated(App& app, const storage::Task& task);

bool is_finished_status(TaskStatus status);
bool is_running_status(TaskStatus status);

}  // namespace praxle::desktop
