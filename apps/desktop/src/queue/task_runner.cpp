#include "queue/task_runner.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "context/chat_context.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/git/branches.hpp"
#include "praxle/git/repository.hpp"
#include "queue/task_common.hpp"
#include "reply/agent_run.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_jobs.hpp"
#include "workspaces/workspace_idle.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

using storage::ColumnChange;
using storage::TaskTransition;

TaskTransition with_note(std::string_view note) {
    TaskTransition change;
    change.note = std::string(note);
    return change;
}

struct StartedTask {
    storage::Task task;
    storage::ChatMessageRecord user;
    storage::ChatMessageRecord assistant;
};

// The text that opens an attempt: the prompt on the first one, else a text that picks up where
// the last attempt stopped.
std::string attempt_text(const storage::Task& copy, std::size_t messages, bool resumed) {
    if (copy.attempt == 0)
        return copy.prompt;
    const bool has_error = copy.error && !copy.error->empty();
    if (messages > 0 && resumed && !has_error)
        return std::string(kContinueTaskText);
    const std::string detail = copy.error ? fmt::format(" ({})", *copy.error) : std::string();
    if (messages > 0) {
        return fmt::format(
            "The previous attempt did not finish{}. Check the current state of the workspace, "
            "then continue the task.",
            detail);
    }
    return fmt::format(
        "The previous attempt at this task did not finish{}, and what it did is no longer in "
        "this chat. Check the current state of the workspace, don't repeat what is already "
        "done, then finish the task.\n\nThe task:\n\n{}",
        detail, copy.prompt);
}

// Under one database hold, the task claimed for its run; none when the task is no longer queued.
storage::Result<std::optional<StartedTask>> start_attempt(storage::Connection& conn,
                                                          const TaskStart& start) {
    const auto messages = TRY(storage::load_session_messages(conn, start.session_id));
    const auto events = TRY(storage::load_task_events(conn, start.task.id));
    bool resumed = false;
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (event->to_status == TaskStatus::Queued) {
            resumed = event->from_status == TaskStatus::Paused;
            break;
        }
    }
    auto task = TRY(storage::start_queued_task(conn, start.task.id,
                                               start.task.attempt == 0 ? "started" : "restarted"));
    if (!task)
        return std::nullopt;
    const std::string text = attempt_text(start.task, messages.size(), resumed);
    StartedTask started;
    started.task = std::move(*task);
    started.user =
        TRY(storage::insert_message(conn, start.session_id, ChatRole::User, text, false));
    started.assistant =
        TRY(storage::insert_message(conn, start.session_id, ChatRole::Assistant, "", true));
    return started;
}

void fail_start(App& app, AppState& state, std::string_view session_id, std::string_view task_id,
                const storage::StorageError& error) {
    (void)unregister_run(state, session_id);
    TaskTransition change = with_note("could not start");
    change.error_change =
        ColumnChange::to(fmt::format("it could not be started ({})", error.display()));
    std::optional<storage::Task> failed;
    {
        DatabaseLock lock = state.db.lock();
        auto task = storage::load_task(lock, task_id);
        if (task && *task &&
            ((*task)->status == TaskStatus::Queued || (*task)->status == TaskStatus::Running)) {
            auto written =
                storage::transition_task_or_fail(lock, task_id, TaskStatus::Failed, change);
            if (written)
                failed = std::move(*written);
        }
    }
    if (failed)
        emit_task_updated(app, *failed);
    state.queue_notify.notify_one();
}

// What a completed reply leaves a person to know: the model saw only the ends of the prompt, or a
// pause asked for came after the last step.
struct CompletionFacts {
    bool prompt_cut = false;
    bool pause_too_late = false;
};

std::string completion_note(const CompletionFacts& facts) {
    std::string note = "completed";
    if (facts.prompt_cut)
        note += "; its prompt was too long for the model, which got only its start and end";
    if (facts.pause_too_late)
        note += "; the pause came after its last step, so it finished instead";
    return note;
}

// The status, error, retry time and note an outcome leaves, given the stored attempt count.
std::pair<TaskStatus, TaskTransition> outcome_status(const ReplyOutcome& outcome,
                                                     std::uint32_t attempt, const Clock& clock,
                                                     const CompletionFacts& facts) {
    using Kind = ReplyOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Completed:
            return {TaskStatus::Completed, with_note(completion_note(facts))};
        case Kind::StepLimit:
            return {TaskStatus::Paused, with_note("stopped at the step limit; resume to continue")};
        case Kind::CutOff:
            return {TaskStatus::Paused, with_note("the reply was cut off; resume to continue")};
        case Kind::RepeatedCall:
            return {TaskStatus::Paused,
                    with_note("the model kept repeating the same call; resume to try again")};
        case Kind::EmptyReply:
            return {TaskStatus::Paused,
                    with_note("the model returned nothing; resume to try again")};
        case Kind::Cancelled:
            return {TaskStatus::Cancelled, with_note("cancelled")};
        case Kind::Paused:
            return {TaskStatus::Paused, with_note("paused between steps")};
        case Kind::Failed:
            break;
    }
    if (outcome.connection_failed_before_change && attempt < kMaxConnectionAttempts) {
        const std::uint32_t doublings = attempt == 0 ? 0 : attempt - 1;
        TaskTransition change =
            with_note("connection failed before any change; retrying automatically");
        change.error_change = ColumnChange::to(outcome.message);
        change.next_attempt_change =
            ColumnChange::to(retry_at(clock, kFirstRetryDelay * (1LL << doublings)));
        return {TaskStatus::Queued, change};
    }
    TaskTransition change = with_note("failed");
    change.error_change = ColumnChange::to(outcome.message);
    return {TaskStatus::Failed, change};
}

}  // namespace

// ---- BranchWaits ----

void BranchWaits::add(std::string task_id, std::string workspace_id) {
    std::lock_guard hold(mutex_);
    waits_.insert_or_assign(std::move(task_id), Wait{std::move(workspace_id), false});
}

void BranchWaits::remove(const std::string& task_id) {
    std::lock_guard hold(mutex_);
    waits_.erase(task_id);
}

std::unordered_map<std::string, BranchWaits::Wait> BranchWaits::copy() const {
    std::lock_guard hold(mutex_);
    return waits_;
}

void BranchWaits::mark_behind_run(const std::string& task_id) {
    std::lock_guard hold(mutex_);
    if (auto found = waits_.find(task_id); found != waits_.end())
        found->second.behind_run = true;
}

void BranchWaits::clear() {
    std::lock_guard hold(mutex_);
    waits_.clear();
}

// ---- The runner ----

std::string retry_at(const Clock& clock, std::chrono::seconds delay) {
    return format_rfc3339(clock.system_now() + delay);
}

bool cancel_before_start(App& app, AppState& state, const RunHandles& claim,
                         std::string_view session_id, std::string_view task_id) {
    if (!claim.cancel_token.is_cancelled())
        return false;
    (void)unregister_run(state, session_id);
    std::optional<storage::Task> cancelled;
    {
        DatabaseLock lock = state.db.lock();
        auto task = storage::load_task(lock, task_id);
        if (task && *task && (*task)->status == TaskStatus::Queued) {
            auto written =
                storage::transition_task(lock, task_id, TaskStatus::Cancelled,
                                         with_note("cancelled by the user"), std::nullopt);
            if (written && *written)
                cancelled = std::move(**written);
        }
    }
    if (cancelled)
        emit_task_updated(app, *cancelled);
    state.queue_notify.notify_one();
    return true;
}

BranchCheck check_task_branch(App& app, AppState& state, const storage::Task& task,
                              std::string_view session_id) {
    auto refused = [](std::string text) {
        return BranchCheck{BranchCheck::Kind::Refused, std::move(text)};
    };
    const std::string branch = task.branch.value_or("");
    auto root = resolve_workspace(state, task.workspace_id);
    if (!root)
        return refused(root.error().message);
    auto repo = git::open_repository(*root);
    if (!repo)
        return refused(repo.error().display());
    // The runner's own entry never counts: it holds the workspace for this very task.
    bool busy = worker_changing_files(state, task.workspace_id).has_value();
    if (!busy)
        busy = state.runs.others_change_workspace(session_id, task.workspace_id);
    auto status = git::read_status(*repo);
    if (!status)
        return refused(status.error().display());
    if (status->branch == branch)
        return BranchCheck{};
    if (busy)
        return BranchCheck{BranchCheck::Kind::Busy, {}};
    if (!status->files.empty()) {
        return refused(fmt::format(
            "it belongs on {}, but {} has uncommitted changes; commit or set them aside, then "
            "retry",
            branch, status->branch.value_or("a detached HEAD")));
    }
    auto switched = git::switch_branch(*root, branch);
    if (!switched)
        return refused(switched.error().display());
    emit_app_event(app, GitChanged{task.workspace_id});
    return BranchCheck{};
}

void set_task_status(App& app, AppState& state, std::string_view task_id, TaskStatus status,
                     const storage::TaskTransition& change) {
    auto written = state.db.with([&](DatabaseLock& lock) {
        return storage::transition_task_or_fail(lock, task_id, status, change);
    });
    if (written)
        emit_task_updated(app, *written);
    state.queue_notify.notify_one();
}

void fail_task(App& app, AppState& state, std::string_view task_id, std::string_view reason) {
    TaskTransition change = with_note("could not start");
    change.error_change = ColumnChange::to(fmt::format("could not start: {}", reason));
    std::optional<storage::Task> failed;
    {
        DatabaseLock lock = state.db.lock();
        auto task = storage::load_task(lock, task_id);
        if (task && *task && (*task)->status == TaskStatus::Queued) {
            auto written =
                storage::transition_task(lock, task_id, TaskStatus::Failed, change, std::nullopt);
            if (written && *written)
                failed = std::move(**written);
        }
    }
    if (failed)
        emit_task_updated(app, *failed);
    state.queue_notify.notify_one();
}

void run_queued_task(App& app, AppState& state, TaskStart start) {
    const std::string& session_id = start.session_id;
    const std::string& task_id = start.task.id;
    if (cancel_before_start(app, state, start.claim, session_id, task_id))
        return;
    if (start.task.branch) {
        BranchCheck check = catch_thrown(
            [&] { return check_task_branch(app, state, start.task, session_id); },
            [](std::optional<std::string_view> what) {
                return BranchCheck{
                    BranchCheck::Kind::Refused,
                    fmt::format("its branch switch failed ({})", what.value_or(kJobFailedMessage))};
            });
        if (cancel_before_start(app, state, start.claim, session_id, task_id))
            return;
        switch (check.kind) {
            case BranchCheck::Kind::Refused:
                (void)unregister_run(state, session_id);
                fail_task(app, state, task_id, check.refusal);
                return;
            case BranchCheck::Kind::Busy:
                if (start.branch_waits)
                    start.branch_waits->add(task_id, start.task.workspace_id);
                (void)unregister_run(state, session_id);
                return;
            case BranchCheck::Kind::Proceed:
                break;
        }
    }
    if (start.branch_waits)
        start.branch_waits->remove(task_id);

    auto started = state.db.with([&](DatabaseLock& lock) { return start_attempt(lock, start); });
    if (!started) {
        fail_start(app, state, session_id, task_id, started.error());
        return;
    }
    if (!*started) {
        // Paused, cancelled or deleted since the scheduler read it.
        (void)unregister_run(state, session_id);
        return;
    }
    emit_app_event(app, ChatMessageStarted{(*started)->user});
    emit_app_event(app, ChatMessageStarted{(*started)->assistant});
    emit_task_updated(app, (*started)->task);

    ChatContext context =
        build_chat_context(state, start.session, start.provider_id, start.claim.cancel_token);
    context.model_id = start.model_id;
    context.mode = start.mode;
    context.access = start.access;
    ReplyRequest request(app, std::move(context));
    request.assistant_message_id = (*started)->assistant.id;
    request.task_id = task_id;
    request.pause = start.claim.pause_flag;
    const ReplyOutcome outcome = run_reply(request);

    if (outcome.kind == ReplyOutcome::Kind::Completed &&
        settle_session_jobs(state, session_id, false))
        emit_app_event(app, TeamChanged{});

    auto stored =
        state.db.with([&](DatabaseLock& lock) { return storage::load_task(lock, task_id); });
    if (!stored || !*stored)
        return;  // deleted while it ran: nothing to write
    const CompletionFacts facts{request.user_message_cut.load(),
                                request.pause && request.pause->load()};
    auto [status, change] = outcome_status(outcome, (*stored)->attempt, state.clock, facts);
    set_task_status(app, state, task_id, status, change);
}

}  // namespace praxle::desktop
