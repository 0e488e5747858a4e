#pragma once
// The task commands' bodies, each run to its end on the calling thread; queue_commands.cpp reads
// their arguments and writes their answers.
//
// A changing command loads the task and checks it, then takes the database lock, reads the task
// again, checks the same condition on that copy and writes the transition in the same hold.
// Runs, events and the scheduler's wake-up follow once the lock is released.

#include <cstdint>
#include <string_view>
#include <vector>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/task.hpp"

namespace praxle::desktop {

class App;
struct AppState;

template <typename T>
using TaskCommandResult = Expected<T, CommandError>;

TaskCommandResult<std::vector<storage::Task>> list_tasks(AppState& state);

// Order: none of these changes a status or writes an event.
TaskCommandResult<storage::Task> set_task_priority(App& app, AppState& state, std::string_view id,
                                                   std::uint8_t priority);
TaskCommandResult<storage::Task> move_task(App& app, AppState& state, std::string_view id, bool up);
// A repeated id counts at its first place only.
TaskCommandResult<std::vector<storage::Task>> reorder_tasks(App& app, AppState& state,
                                                            std::string_view workspace_id,
                                                            const std::vector<std::string>& ids);
TaskCommandResult<storage::Task> pin_task(App& app, AppState& state, std::string_view id,
                                          bool pinned);

// Lifecycle.
TaskCommandResult<storage::Task> pause_task(App& app, AppState& state, std::string_view id);
TaskCommandResult<storage::Task> resume_task(App& app, AppState& state, std::string_view id);
TaskCommandResult<storage::Task> cancel_task(App& app, AppState& state, std::string_view id);
TaskCommandResult<storage::Task> retry_task(App& app, AppState& state, std::string_view id);
TaskCommandResult<void> delete_task(App& app, AppState& state, std::string_view id);
TaskCommandResult<std::vector<storage::TaskEvent>> task_events(AppState& state,
                                                               std::string_view id);

// Decides the team jobs a paused task's chat left undecided, unless a reply runs in the chat or
// the user wrote in it after the pause; team_changed when that changed a job.
void settle_paused_task_jobs(App& app, AppState& state, const storage::Task& task);

}  // namespace praxle::desktop
