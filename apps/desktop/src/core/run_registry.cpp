#include "core/run_registry.hpp"

#include "core/state.hpp"

namespace praxle::desktop {
namespace {

// What follows the removal of a run's entry, one lock at a time and then the wakes: the chat's
// live replies and its pending compaction go, then the task scheduler and whoever waits on a run
// right now are woken. Answers whether a compaction was pending.
bool finish_removal(AppState& state, std::string_view key) {
    state.live_replies.remove_session(key);
    bool pending = state.pending_compactions.remove(std::string(key));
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

// ---- The table ----

std::optional<RunRefusal> RunTable::refusal_for(std::string_view key, const RunInput& input) const {
    // The same key first: a second start is SessionRunning even when the workspace is busy too.
    if (entries_.contains(std::string(key)))
        return RunRefusal::SessionRunning;
    if (input.may_change_files && input.workspace_id) {
        for (const auto& [other_key, other] : entries_) {
            if (other.workspace_id != input.workspace_id)
                continue;
            if (other.may_change_files)
                return RunRefusal::WorkspaceBusy;
            if (other.edits_for && *other.edits_for != key)
                return RunRefusal::WorkspaceBusy;
        }
    }
    return std::nullopt;
}

RunHandles RunTable::insert(std::string_view key, RunInput input, std::string started_at) {
    RunHandles handles{CancellationToken(), std::make_shared<std::atomic<bool>>(false)};
    RunEntry entry;
    entry.provider_id = std::move(input.provider_id);
    entry.workspace_id = std::move(input.workspace_id);
    entry.task_id = std::move(input.task_id);
    entry.may_change_files = input.may_change_files;
    entry.team_job = input.team_job;
    entry.started_at = std::move(started_at);
    entry.cancel_token = handles.cancel_token;
    entry.pause_flag = handles.pause_flag;
    entries_.emplace(std::string(key), std::move(entry));
    return handles;
}

bool RunTable::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    return entries_.erase(std::string(key)) > 0;
}

bool RunTable::keep_if_queued(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end())
        return false;
    if (found->second.queued_message)
        return true;
    entries_.erase(found);
    return false;
}

std::vector<RunSnapshot> RunTable::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<RunSnapshot> snapshots;
    snapshots.reserve(entries_.size());
    for (const auto& [key, entry] : entries_)
        snapshots.push_back(snapshot_of(entry));
    return snapshots;
}

std::optional<std::vector<RunSnapshot>> RunTable::try_snapshot() const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return std::nullopt;
    std::vector<RunSnapshot> snapshots;
    for (const auto& [key, entry] : entries_)
        snapshots.push_back(snapshot_of(entry));
    return snapshots;
}

std::optional<RunHandles> RunTable::find_task_run(std::string_view task_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_) {
        if (entry.task_id == task_id)
            return RunHandles{entry.cancel_token, entry.pause_flag};
    }
    return std::nullopt;
}

bool RunTable::others_change_workspace(std::string_view key, std::string_view workspace_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& [entry_key, entry] : entries_) {
        if (entry_key != key && entry.workspace_id == workspace_id &&
            snapshot_of(entry).may_change_files)
            return true;
    }
    return false;
}

bool RunTable::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(std::string(key));
}

std::optional<RunEntry> RunTable::find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end())
        return std::nullopt;
    return found->second;
}

bool RunTable::has_queued_message(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    return found != entries_.end() && found->second.queued_message;
}

void RunTable::mark_closing(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(std::string(key)); found != entries_.end())
        found->second.closing = true;
}

void RunTable::set_approval_pending(std::string_view key, bool pending) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(std::string(key)); found != entries_.end())
        found->second.approval_pending = pending;
}

void RunTable::set_waiting_on_workers(std::string_view key, bool waiting) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(std::string(key)); found != entries_.end())
        found->second.waiting_on_workers = waiting;
}

std::size_t RunTable::count_server_runs(std::string_view provider_id,
                                        std::string_view leave_out) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, entry] : entries_) {
        if (entry.provider_id == provider_id && key != leave_out && !entry.approval_pending &&
            !entry.waiting_on_workers)
            ++count;
    }
    return count;
}

std::optional<CancellationToken> RunTable::cancel_token(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end())
        return std::nullopt;
    return found->second.cancel_token;
}

void RunTable::set_edits_for(std::string_view key, std::optional<std::string> chat) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(std::string(key)); found != entries_.end())
        found->second.edits_for = std::move(chat);
}

bool RunTable::claim_edits_for(std::string_view key, std::string_view chat) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end() || !found->second.workspace_id)
        return false;
    for (const auto& [other_key, other] : entries_) {
        if (other_key == key || other_key == chat ||
            other.workspace_id != found->second.workspace_id)
            continue;
        if (other.may_change_files || (other.edits_for && *other.edits_for != chat))
            return false;
    }
    found->second.edits_for = std::string(chat);
    return true;
}

void RunTable::cancel_all() {
    std::vector<CancellationToken> tokens;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : entries_)
            tokens.push_back(entry.cancel_token);
    }
    // Cancel callbacks may take locks of their own: run them with the registry unlocked.
    for (CancellationToken& token : tokens)
        token.cancel();
}

QueueOutcome RunTable::queue_into(std::string_view key, const std::function<bool()>& store) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end())
        return QueueOutcome::Refused;
    RunEntry& entry = found->second;
    if (entry.closing || entry.cancel_token.is_cancelled() || entry.pause_flag->load())
        return QueueOutcome::Refused;
    if (!store())
        return QueueOutcome::StoreFailed;
    entry.queued_message = true;
    return QueueOutcome::Stored;
}

// ---- The registry operations ----

std::expected<RunHandles, RunRefusal> register_run(AppState& state, std::string_view key,
                                                   RunInput input) {
    // Cancelled after the locks are released: cancel callbacks may take locks of their own.
    std::optional<RunningCompaction> replaced_compaction;
    auto result = state.runs.add(key, std::move(input), now_rfc3339(state.clock), [&] {
        // A new run of the chat replaces whatever compaction of it still runs.
        replaced_compaction = state.running_compactions.take(std::string(key));
        state.context_states.remove(std::string(key));
    });
    if (replaced_compaction)
        replaced_compaction->token.cancel();
    return result;
}

bool unregister_run(AppState& state, std::string_view key) {
    state.runs.remove(key);
    return finish_removal(state, key);
}

CloseOutcome close_run_unless_queued(AppState& state, std::string_view key) {
    if (state.runs.keep_if_queued(key))
        return CloseOutcome{true, false};
    return CloseOutcome{false, finish_removal(state, key)};
}

std::vector<RunSnapshot> snapshot_runs(AppState& state) {
    return state.runs.snapshot();
}

bool is_session_running(AppState& state, std::string_view key) {
    return state.runs.contains(key);
}

std::optional<RunHandles> find_task_run(AppState& state, std::string_view task_id) {
    return state.runs.find_task_run(task_id);
}

bool run_has_queued_message(AppState& state, std::string_view key) {
    return state.runs.has_queued_message(key);
}

void mark_run_closing(AppState& state, std::string_view key) {
    state.runs.mark_closing(key);
}

ApprovalWaitGuard mark_awaiting_approval(AppState& state, std::string_view key) {
    state.runs.set_approval_pending(key, true);
    state.run_changed.notify_waiters();
    return ApprovalWaitGuard(state, std::string(key));
}

ApprovalWaitGuard::~ApprovalWaitGuard() {
    if (state_ != nullptr)
        state_->runs.set_approval_pending(key_, false);
}

bool mark_run_changing_files(AppState& state, std::string_view key, std::string_view session_id) {
    return state.runs.claim_edits_for(key, session_id);
}

void unmark_run_changing_files(AppState& state, std::string_view key) {
    state.runs.set_edits_for(key, std::nullopt);
    state.queue_notify.notify_one();
}

WorkersWaitGuard mark_waiting_on_workers(AppState& state, std::string_view key) {
    state.runs.set_waiting_on_workers(key, true);
    state.run_changed.notify_waiters();
    return WorkersWaitGuard(state, std::string(key));
}

WorkersWaitGuard::~WorkersWaitGuard() {
    if (state_ != nullptr) {
        state_->runs.set_waiting_on_workers(key_, false);
        state_->run_changed.notify_waiters();
    }
}

bool cancel_session_run(AppState& state, std::string_view key) {
    std::optional<CancellationToken> token;
    if (auto compaction = state.running_compactions.get(std::string(key)))
        token = std::move(compaction->token);
    else
        token = state.runs.cancel_token(key);
    if (!token)
        return false;
    token->cancel();
    return true;
}

QueueOutcome queue_into_run(AppState& state, std::string_view key,
                            const std::function<bool(storage::Database&)>& store) {
    return state.runs.queue_into(key, [&] {
        DatabaseLock db = state.db.lock();
        return store(db.database());
    });
}

}  // namespace praxle::desktop
