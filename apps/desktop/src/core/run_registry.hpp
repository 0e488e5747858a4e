#pragma once
// The run registry: one entry for every chat reply, task reply and team-job worker run that is
// running now, keyed by the chat id (or "job:" + the child task id of a team job). It alone decides
// whether new work may start: a key runs at most once, and a run that may change files is refused
// while another such run (or a direct-edit claim for another chat) holds the same workspace.
//
// Calling order for one run: register_run once; any number of flag operations; then exactly one
// removal on every way out: close_run_unless_queued when a reply ends normally (until it removes),
// otherwise unregister_run (failed starts and cancellations included).
//
// Operations of other subsystems that read or change entries go through RunTable's operations,
// which keep to the lock order (lock_order.hpp).

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lock_order.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/checked_mutex.hpp"

namespace praxle::storage {
struct Database;
}

namespace praxle::desktop {

struct AppState;

using PauseFlag = std::shared_ptr<std::atomic<bool>>;

struct RunInput {
    std::string provider_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> task_id;  // the task id for a task reply or a team job's child task
    bool may_change_files = false;
    bool team_job = false;
};

struct RunEntry {
    std::string provider_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> task_id;
    bool may_change_files = false;
    bool team_job = false;
    std::string started_at;
    std::optional<std::string> edits_for;  // direct-edit claim: the chat this run changes files for
    CancellationToken cancel_token;
    PauseFlag pause_flag;
    bool queued_message = false;
    bool closing = false;
    bool approval_pending = false;
    bool waiting_on_workers = false;  // a leader reply waiting for its team jobs
};

// A copy of one entry for readers that must not hold the lock.
struct RunSnapshot {
    std::optional<std::string> workspace_id;
    std::string provider_id;
    bool may_change_files = false;  // also true while the entry holds a direct-edit claim
    bool is_task = false;           // a task reply (a team job's run is not one)
};
RunSnapshot snapshot_of(const RunEntry& entry);

enum class RunRefusal { SessionRunning, WorkspaceBusy };

// The caller's handles on its run (the entry keeps its own).
struct RunHandles {
    CancellationToken cancel_token;
    PauseFlag pause_flag;
};

enum class QueueOutcome { Refused, Stored, StoreFailed };

// The registry table. Each operation holds the registry lock for its own work only; the ones
// that take a callback run it inside that hold, which is how the steps that must not be split
// (a registration and the compaction it replaces, a queued message and its store, the history
// read and the queued-message flag, a compaction request and the run it waits for) stay whole.
class RunTable {
  public:
    RunTable() = default;
    RunTable(const RunTable&) = delete;
    RunTable& operator=(const RunTable&) = delete;

    // The refusal tests, then `while_held()`, then the new entry; see register_run.
    template <typename WhileHeld>
    std::expected<RunHandles, RunRefusal> add(std::string_view key, RunInput input,
                                              std::string started_at, WhileHeld&& while_held) {
        std::lock_guard lock(mutex_);
        if (auto refusal = refusal_for(key, input))
            return std::unexpected(*refusal);
        while_held();
        return insert(key, std::move(input), std::move(started_at));
    }

    // Removes the entry; true when there was one.
    bool remove(std::string_view key);
    // True (and nothing changes) when the entry has a queued message; otherwise the entry, if
    // any, is removed in the same hold.
    bool keep_if_queued(std::string_view key);

    std::vector<RunSnapshot> snapshot() const;
    // The snapshots, or none when the lock is held elsewhere at this instant (never blocks).
    std::optional<std::vector<RunSnapshot>> try_snapshot() const;

    bool contains(std::string_view key) const;
    // A copy of the key's entry (its token and pause flag are shared handles).
    std::optional<RunEntry> find(std::string_view key) const;
    bool has_queued_message(std::string_view key) const;
    void mark_closing(std::string_view key);
    void set_approval_pending(std::string_view key, bool pending);
    void set_waiting_on_workers(std::string_view key, bool waiting);
    // Entries on the provider, leaving out `leave_out` and the entries that ask their server
    // nothing meanwhile (waiting for an approval or for their team jobs).
    std::size_t count_server_runs(std::string_view provider_id, std::string_view leave_out) const;
    std::optional<CancellationToken> cancel_token(std::string_view key) const;
    // The entry's direct-edit claim: the chat on whose behalf the run changes files, or none.
    void set_edits_for(std::string_view key, std::optional<std::string> chat);
    // Sets the entry's direct-edit claim for `chat` when no other entry of its workspace may
    // change files or holds a claim for another chat (`chat`'s own entry never counts); false,
    // with nothing changed, when one does or the entry is missing or has no workspace. The test
    // and the claim share one hold.
    bool claim_edits_for(std::string_view key, std::string_view chat);
    // Cancels every entry's token (the entries stay until their runs unregister).
    void cancel_all();
    // The token and pause flag of the first entry whose task link is `task_id`.
    std::optional<RunHandles> find_task_run(std::string_view task_id) const;
    // Whether an entry other than `key`'s names the workspace and may change files (a
    // direct-edit claim counts).
    bool others_change_workspace(std::string_view key, std::string_view workspace_id) const;

    // Runs `f()` inside the registry lock when the key has no entry; true when it ran.
    template <typename F>
    bool if_absent(std::string_view key, F&& f) {
        std::lock_guard lock(mutex_);
        if (entries_.contains(std::string(key)))
            return false;
        f();
        return true;
    }
    // Runs `f()` inside the registry lock when the key has an entry; true when it ran.
    template <typename F>
    bool if_present(std::string_view key, F&& f) {
        std::lock_guard lock(mutex_);
        if (!entries_.contains(std::string(key)))
            return false;
        f();
        return true;
    }

    // Sets the entry's queued-message flag to what `read()` answers, read inside the registry
    // lock (it takes the database lock itself).
    template <typename Read>
    void set_queued_message_from(std::string_view key, Read&& read) {
        std::lock_guard lock(mutex_);
        bool queued = read();
        if (auto entry = entries_.find(std::string(key)); entry != entries_.end())
            entry->second.queued_message = queued;
    }

    // The entry must exist, not be closing, its token not be cancelled and its pause flag not
    // be set; then `store()` runs inside the registry lock and, when it succeeds, the entry's
    // queued-message flag is set.
    QueueOutcome queue_into(std::string_view key, const std::function<bool()>& store);

  private:
    std::optional<RunRefusal> refusal_for(std::string_view key, const RunInput& input) const;
    RunHandles insert(std::string_view key, RunInput input, std::string started_at);

    mutable CheckedMutex mutex_{locks::kRuns};
    std::unordered_map<std::string, RunEntry> entries_;
};

std::expected<RunHandles, RunRefusal> register_run(AppState& state, std::string_view key,
                                                   RunInput input);

// Removes the entry (if any) and the chat's live replies, takes the pending-compaction mark and
// wakes the scheduler and the run waiters. True when a compaction was asked for meanwhile.
bool unregister_run(AppState& state, std::string_view key);

// The normal end of a reply. With a queued message the entry stays and the reply goes on;
// otherwise the entry is removed in the same lock hold and the rest of unregister_run follows.
struct CloseOutcome {
    bool go_on = false;
    bool compaction_pending = false;  // meaningful when !go_on
};
CloseOutcome close_run_unless_queued(AppState& state, std::string_view key);

std::vector<RunSnapshot> snapshot_runs(AppState& state);
bool is_session_running(AppState& state, std::string_view key);
// The handles of the run working for the task, if one is registered; the lock is released before
// the caller acts on them.
std::optional<RunHandles> find_task_run(AppState& state, std::string_view task_id);
bool run_has_queued_message(AppState& state, std::string_view key);
void mark_run_closing(AppState& state, std::string_view key);

// Clears `approval_pending` when it ends (if the entry still exists); wakes nobody.
class [[nodiscard]] ApprovalWaitGuard {
  public:
    ApprovalWaitGuard(AppState& state, std::string key) : state_(&state), key_(std::move(key)) {}
    ApprovalWaitGuard(ApprovalWaitGuard&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)) {}
    ApprovalWaitGuard& operator=(ApprovalWaitGuard&&) = delete;
    ~ApprovalWaitGuard();

  private:
    AppState* state_;
    std::string key_;
};
// Sets `approval_pending` (when the entry exists), then wakes every run waiter, since a run that
// waits for the user holds no slot on its server.
ApprovalWaitGuard mark_awaiting_approval(AppState& state, std::string_view key);

// A direct team job's run starts changing files in its workspace for the leader chat: the
// entry's direct-edit claim (RunTable::claim_edits_for). False when another run may change the
// workspace's files.
bool mark_run_changing_files(AppState& state, std::string_view key, std::string_view session_id);
// Ends the run's claim (nothing when it has none), then kicks the task scheduler, which may now
// start work that waited for the workspace.
void unmark_run_changing_files(AppState& state, std::string_view key);
// Clears `waiting_on_workers` when it ends (if the entry still exists) and wakes every run waiter.
class [[nodiscard]] WorkersWaitGuard {
  public:
    WorkersWaitGuard(AppState& state, std::string key) : state_(&state), key_(std::move(key)) {}
    WorkersWaitGuard(WorkersWaitGuard&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)) {}
    WorkersWaitGuard& operator=(WorkersWaitGuard&&) = delete;
    ~WorkersWaitGuard();

  private:
    AppState* state_;
    std::string key_;
};
// Sets `waiting_on_workers` (when the entry exists), then wakes every run waiter: a reply that
// waits for its team jobs holds no slot on its server.
WorkersWaitGuard mark_waiting_on_workers(AppState& state, std::string_view key);

// Stops what runs in a chat: its running compaction, else its registered run. True when something
// was asked to stop; does not wait for it to end.
bool cancel_session_run(AppState& state, std::string_view key);

// The registry side of queueing a message into a running reply. Under the registry lock: the
// chat's entry must exist, not be closing, its token not be cancelled and its pause flag not be
// set; then `store` runs with the database (its mutex taken inside the registry lock) and, when it
// reports success, the entry's `queued_message` is set. So a normal end of the reply cannot slip
// between the check and the store: every accepted message is seen by the reply loop.
QueueOutcome queue_into_run(AppState& state, std::string_view key,
                            const std::function<bool(storage::Database&)>& store);

}  // namespace praxle::desktop
