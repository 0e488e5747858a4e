// The lifecycle commands: pause, resume, cancel, retry and delete a task, and its history.
#include <utility>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/team.hpp"
#include "queue/task_commands.hpp"
#include "queue/task_common.hpp"
#include "reply/team_jobs.hpp"

namespace praxle::desktop {
namespace {

using storage::ColumnChange;
using storage::TaskTransition;

TaskTransition note_only(std::string note) {
    TaskTransition change;
    change.note = std::move(note);
    return change;
}

CommandError invalid_input(std::string_view message) {
    return CommandError{ErrorCode::InvalidInput, std::string(message)};
}

// Under one database hold: the task read again and, when `still` holds for it, moved to `to`.
// None when it is gone or no longer qualifies.
template <typename Still>
TaskCommandResult<std::optional<storage::Task>> transition_if(AppState& state, std::string_view id,
                                                              TaskStatus to,
                                                              const TaskTransition& change,
                                                              Still&& still) {
    auto written =
        state.db.with([&](DatabaseLock& lock) -> storage::Result<std::optional<storage::Task>> {
            auto fresh = TRY(storage::load_task(lock, id));
            if (!fresh || !still(*fresh))
                return std::nullopt;
            return TRY(storage::transition_task_or_fail(lock, id, to, change));
        });
    if (!written)
        return unexpected(convert_storage_error(written.error()));
    return std::move(*written);
}

bool is_pausable_group(TaskStatus status) {
    return status == TaskStatus::Draft || status == TaskStatus::Queued ||
           status == TaskStatus::Paused;
}

bool is_retryable(TaskStatus status) {
    return status == TaskStatus::Failed || status == TaskStatus::Cancelled ||
           status == TaskStatus::Interrupted;
}

// A delegated job's task that waits to start: cancels the matching job's token. True when one
// was cancelled.
bool cancel_waiting_job(AppState& state, const storage::Task& task) {
    const std::string& parent = *task.parent_session_id;
    std::vector<std::string> waiting = state.team_runtime.with([&](TeamRuntimeData& data) {
        std::vector<std::string> ids;
        for (const TeamJobEntry& entry : data.jobs) {
            if (entry.session_id == parent && std::holds_alternative<TeamJobWaiting>(entry.state))
                ids.push_back(entry.job_id);
        }
        return ids;
    });
    for (const std::string& job_id : waiting) {
        auto job =
            state.db.with([&](DatabaseLock& lock) { return storage::load_team_job(lock, job_id); });
        if (!job || !*job || (*job)->task_id != task.id)
            continue;
        return state.team_runtime.with([&](TeamRuntimeData& data) {
            for (TeamJobEntry& entry : data.jobs) {
                if (entry.session_id == parent && entry.job_id == job_id) {
                    entry.cancel.cancel();
                    return true;
                }
            }
            return false;
        });
    }
    return false;
}

}  // namespace

void settle_paused_task_jobs(App& app, AppState& state, const storage::Task& task) {
    if (!task.session_id || task.job_type || task.status != TaskStatus::Paused)
        return;
    const std::string& session_id = *task.session_id;
    if (is_session_running(state, session_id))
        return;
    auto written_since = state.db.with([&](DatabaseLock& lock) -> storage::Result<bool> {
        std::string paused_at = task.updated_at;
        const auto events = TRY(storage::load_task_events(lock, task.id));
        for (auto event = events.rbegin(); event != events.rend(); ++event) {
            if (event->to_status == TaskStatus::Paused) {
                paused_at = event->at;
                break;
            }
        }
        for (const auto& message : TRY(storage::load_session_messages(lock, session_id))) {
            if (message.role == ChatRole::User && message.created_at > paused_at)
                return true;
        }
        return false;
    });
    if (!written_since || *written_since)
        return;
    if (settle_session_jobs(state, session_id, false))
        emit_app_event(app, TeamChanged{});
}

TaskCommandResult<storage::Task> pause_task(App& app, AppState& state, std::string_view id) {
    const storage::Task task = TRY(load_command_task(state, id));
    if (is_running_status(task.status)) {
        if (auto run = find_task_run(state, id))
            run->pause_flag->store(true);
        return task;
    }
    if (task.status != TaskStatus::Queued)
        return unexpected(invalid_input("only queued or running tasks can be paused"));
    auto paused = TRY(transition_if(
        state, id, TaskStatus::Paused, note_only("paused by the user"),
        [](const storage::Task& fresh) { return fresh.status == TaskStatus::Queued; }));
    if (paused) {
        // A run the scheduler claimed but whose reply has not begun stops before it starts.
        if (auto run = find_task_run(state, id))
            run->cancel_token.cancel();
        return notify_task_changed(app, state, *paused);
    }
    if (auto run = find_task_run(state, id)) {
        run->pause_flag->store(true);
        return load_command_task(state, id);
    }
    return unexpected(task_changed_error());
}

TaskCommandResult<storage::Task> resume_task(App& app, AppState& state, std::string_view id) {
    const storage::Task task = TRY(load_command_task(state, id));
    if (task.job_type)
        return unexpected(delegated_job_error());
    auto resumable = [](const storage::Task& t) {
        return t.status == TaskStatus::Draft || t.status == TaskStatus::Paused;
    };
    if (!resumable(task))
        return unexpected(invalid_input("only paused tasks and drafts can be queued"));
    auto resumed = TRY(
        transition_if(state, id, TaskStatus::Queued, note_only("queued by the user"), resumable));
    if (!resumed)
        return unexpected(task_changed_error());
    return notify_task_changed(app, state, *resumed);
}

TaskCommandResult<storage::Task> retry_task(App& app, AppState& state, std::string_view id) {
    const storage::Task task = TRY(load_command_task(state, id));
    if (task.job_type)
        return unexpected(delegated_job_error());
    if (!is_retryable(task.status))
        return unexpected(
            invalid_input("only failed, cancelled or interrupted tasks can be retried"));
    TaskTransition change = note_only("retry requested by the user");
    change.next_attempt_change = ColumnChange::to(std::nullopt);
    auto retried =
        TRY(transition_if(state, id, TaskStatus::Queued, change,
                          [](const storage::Task& t) { return is_retryable(t.status); }));
    if (!retried)
        return unexpected(task_changed_error());
    return notify_task_changed(app, state, *retried);
}

TaskCommandResult<storage::Task> cancel_task(App& app, AppState& state, std::string_view id) {
    const storage::Task task = TRY(load_command_task(state, id));
    const TaskTransition change = note_only("cancelled by the user");
    if (auto run = find_task_run(state, id)) {
        run->cancel_token.cancel();
        if (task.status != TaskStatus::Paused)
            return task;
        // Paused, with its run still winding down: cancelled now.
        auto cancelled = TRY(transition_if(
            state, id, TaskStatus::Cancelled, change,
            [](const storage::Task& fresh) { return fresh.status == TaskStatus::Paused; }));
        if (!cancelled)
            return task;
        settle_paused_task_jobs(app, state, task);
        return notify_task_changed(app, state, *cancelled);
    }
    if (task.parent_session_id && cancel_waiting_job(state, task))
        return task;
    if (is_finished_status(task.status))
        return unexpected(invalid_input("the task has already finished"));
    auto cancelled =
        TRY(transition_if(state, id, TaskStatus::Cancelled, change, [](const storage::Task& fresh) {
            return is_pausable_group(fresh.status);
        }));
    if (cancelled) {
        settle_paused_task_jobs(app, state, task);
        return notify_task_changed(app, state, *cancelled);
    }
    if (auto run = find_task_run(state, id)) {
        run->cancel_token.cancel();
        return load_command_task(state, id);
    }
    return unexpected(task_changed_error());
}

TaskCommandResult<void> delete_task(App& app, AppState& state, std::string_view id) {
    const storage::Task task = TRY(load_command_task(state, id));
    const CommandError busy{ErrorCode::Busy, "cancel the task before deleting it"};
    if (is_running_status(task.status) || find_task_run(state, id))
        return unexpected(busy);
    settle_paused_task_jobs(app, state, task);

    std::vector<storage::Task> paused;
    auto deleted = state.db.with([&](DatabaseLock& lock) -> storage::Result<void> {
        auto fresh = TRY(storage::load_task(lock, id));
        if (!fresh)
            return {};
        if (fresh->status != TaskStatus::Completed) {
            const TaskTransition change = note_only(
                "\u201c" + fresh->title +
                "\u201d, which it waited on, was deleted before it completed; resume to run it "
                "anyway");
            for (const auto& queued : TRY(storage::load_queued_dependencies(lock))) {
                if (std::find(queued.depends_on.begin(), queued.depends_on.end(), id) ==
                    queued.depends_on.end())
                    continue;
                auto moved = TRY(storage::transition_task(lock, queued.id, TaskStatus::Paused,
                                                          change, TaskStatus::Queued));
                if (moved)
                    paused.push_back(std::move(*moved));
            }
        }
        return storage::delete_task_record(lock, id);
    });
    // Tasks paused before a failure stay paused; their events still go out.
    for (const storage::Task& waiting : paused)
        emit_task_updated(app, waiting);
    if (!deleted) {
        if (!paused.empty())
            state.queue_notify.notify_one();
        return unexpected(convert_storage_error(deleted.error()));
    }
    emit_app_event(app, TaskDeleted{std::string(id)});
    state.queue_notify.notify_one();
    return {};
}

TaskCommandResult<std::vector<storage::TaskEvent>> task_events(AppState& state,
                                                               std::string_view id) {
    auto events =
        state.db.with([&](DatabaseLock& lock) { return storage::load_task_events(lock, id); });
    if (!events)
        return unexpected(convert_storage_error(events.error()));
    return std::move(*events);
}

}  // namespace praxle::desktop
