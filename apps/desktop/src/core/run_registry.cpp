#include "core/run_registry.hpp"

#include "core/state.hpp"

namespace praxle::desktop {
namespace {

// Steps 2 to 5 of unregister_run, after the entry is gone: one lock at a time, then the wakes.
bool finish_removal(AppState& state, std::string_view key) {
    {
        std::lock_guard lock(state.live_replies.mutex);
        std::erase_if(state.live_replies.map,
                      [&](const auto& item) { return item.second.session_id == key; });
    }
    bool pending;
    {
        std::lock_guard lock(state.pending_compactions.mutex);
        pending = state.pending_compactions.set.erase(std::string(key)) > 0;
    }
    state.queue_notify.notify_one();
    state.run_changed.notify_waiters();
    return pending;
}

}  // namespace

RunSnapshot snapshot_of(const RunEntry& entry) {
    return RunSnapshot{
        .workspace_id = entry.workspace_id,
        .provider_id = entry.provider_id,
        .may_change_files = entry.may_change_files || entry.edits_for.has_value(),
        .is_task = entry.task_id.has_value() && !entry.team_job,
    };
}

std::expected<RunHandles, RunRefusal> register_run(AppState& state, std::string_view key,
                                                   RunInput input) {
    // Cancelled after the locks are released: cancel callbacks may take locks of their own.
    std::optional<CancellationToken> replaced_compaction;
    auto result = [&]() -> std::expected<RunHandles, RunRefusal> {
        std::lock_guard lock(state.runs.mutex);
        auto& entries = state.runs.entries;
        // The same key first: a second start is SessionRunning even when the workspace is busy too.
        if (entries.contains(std::string(key)))
            return std::unexpected(RunRefusal::SessionRunning);
        if (input.may_change_files && input.workspace_id) {
            for (const auto& [other_key, other] : entries) {
                if (other.workspace_id != input.workspace_id)
                    continue;
                if (other.may_change_files)
                    return std::unexpected(RunRefusal::WorkspaceBusy);
                if (other.edits_for && *other.edits_for != key) {
                    return std::unexpected(RunRefusal::WorkspaceBusy);
                }
            }
        }
        {
            // A new run of the chat replaces whatever compaction of it still runs.
            std::lock_guard compactions(state.running_compactions.mutex);
            auto found = state.running_compactions.map.find(std::string(key));
            if (found != state.running_compactions.map.end()) {
                replaced_compaction = std::move(found->second.token);
                state.running_compactions.map.erase(found);
            }
        }
        {
            std::lock_guard contexts(state.context_states.mutex);
            state.context_states.map.erase(std::string(key));
        }
        RunHandles handles{CancellationToken(), std::make_shared<std::atomic<bool>>(false)};
        RunEntry entry;
        entry.provider_id = std::move(input.provider_id);
        entry.workspace_id = std::move(input.workspace_id);
        entry.task_id = std::move(input.task_id);
        entry.may_change_files = input.may_change_files;
        entry.team_job = input.team_job;
        entry.started_at = now_rfc3339(state.clock);
        entry.cancel_token = handles.cancel_token;
        entry.pause_flag = handles.pause_flag;
        entries.emplace(std::string(key), std::move(entry));
        return handles;
    }();
    if (replaced_compaction)
        replaced_compaction->cancel();
    return result;
}

bool unregister_run(AppState& state, std::string_view key) {
    {
        std::lock_guard lock(state.runs.mutex);
        state.runs.entries.erase(std::string(key));
    }
    return finish_removal(state, key);
}

CloseOutcome close_run_unless_queued(AppState& state, std::string_view key) {
    {
        std::lock_guard lock(state.runs.mutex);
        auto found = state.runs.entries.find(std::string(key));
        if (found != state.runs.entries.end()) {
            if (found->second.queued_message)
                return CloseOutcome{true, false};
            state.runs.entries.erase(found);
        }
    }
    return CloseOutcome{false, finish_removal(state, key)};
}

std::vector<RunSnapshot> snapshot_runs(AppState& state) {
    std::lock_guard lock(state.runs.mutex);
    std::vector<RunSnapshot> snapshots;
    snapshots.reserve(state.runs.entries.size());
    for (const auto& [key, entry] : state.runs.entries)
        snapshots.push_back(snapshot_of(entry));
    return snapshots;
}

bool is_session_running(AppState& state, std::string_view key) {
    std::lock_guard lock(state.runs.mutex);
    return state.runs.entries.contains(std::string(key));
}

bool run_has_queued_message(AppState& state, std::string_view key) {
    std::lock_guard lock(state.runs.mutex);
    auto found = state.runs.entries.find(std::string(key));
    return found != state.runs.entries.end() && found->second.queued_message;
}

void mark_run_closing(AppState& state, std::string_view key) {
    std::lock_guard lock(state.runs.mutex);
    auto found = state.runs.entries.find(std::string(key));
    if (found != state.runs.entries.end())
        found->second.closing = true;
}

ApprovalWaitGuard mark_awaiting_approval(AppState& state, std::string_view key) {
    {
        std::lock_guard lock(state.runs.mutex);
        auto found = state.runs.entries.find(std::string(key));
        if (found != state.runs.entries.end())
            found->second.approval_pending = true;
    }
    state.run_changed.notify_waiters();
    return ApprovalWaitGuard(state, std::string(key));
}

ApprovalWaitGuard::~ApprovalWaitGuard() {
    if (state_ == nullptr)
        return;
    std::lock_guard lock(state_->runs.mutex);
    auto found = state_->runs.entries.find(key_);
    if (found != state_->runs.entries.end())
        found->second.approval_pending = false;
}

bool cancel_session_run(AppState& state, std::string_view key) {
    std::optional<CancellationToken> token;
    {
        std::lock_guard lock(state.running_compactions.mutex);
        auto found = state.running_compactions.map.find(std::string(key));
        if (found != state.running_compactions.map.end())
            token = found->second.token;
    }
    if (!token) {
        std::lock_guard lock(state.runs.mutex);
        auto found = state.runs.entries.find(std::string(key));
        if (found != state.runs.entries.end())
            token = found->second.cancel_token;
    }
    if (!token)
        return false;
    token->cancel();
    return true;
}

QueueOutcome queue_into_run(AppState& state, std::string_view key,
                            const std::function<bool(storage::Database&)>& store) {
    std::lock_guard lock(state.runs.mutex);
    auto found = state.runs.entries.find(std::string(key));
    if (found == state.runs.entries.end())
        return QueueOutcome::Refused;
    RunEntry& entry = found->second;
    if (entry.closing || entry.cancel_token.is_cancelled() || entry.pause_flag->load()) {
        return QueueOutcome::Refused;
    }
    bool stored;
    {
        std::lock_guard db(state.db.mutex);
        stored = store(state.db.db);
    }
    if (!stored)
        return QueueOutcome::StoreFailed;
    entry.queued_message = true;
    return QueueOutcome::Stored;
}

}  // namespace praxle::desktop
