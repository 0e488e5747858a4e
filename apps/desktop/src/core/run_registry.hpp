#pragma once
// The run registry: one entry for every chat reply, task reply and team-job worker run that is
// running now, keyed by the chat id (or "job:" + job id). It alone decides whether new work may
// start: a key runs at most once, and a run that may change files is refused while another such
// run (or a direct-edit claim for another chat) holds the same workspace.
//
// Calling order for one run: register_run once; any number of flag operations; then exactly one
// removal on every way out: close_run_unless_queued when a reply ends normally (until it removes),
// otherwise unregister_run (failed starts and cancellations included).
//
// Operations of other subsystems that read or change entries take `RunTable::mutex` themselves and
// keep to the lock order of AppState (state.hpp).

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

#include "praxle/base/cancellation.hpp"

namespace praxle::storage {
struct Database;
}

namespace praxle::desktop {

struct AppState;

using PauseFlag = std::shared_ptr<std::atomic<bool>>;

struct RunInput {
    std::string provider_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> task_id;  // the task id for a task reply, the job id for a team job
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
};

struct RunTable {
    std::mutex mutex;
    std::unordered_map<std::string, RunEntry> entries;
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

// Stops what runs in a chat: its running compaction, else its registered run. True when something
// was asked to stop; does not wait for it to end.
bool cancel_session_run(AppState& state, std::string_view key);

// The registry side of queueing a message into a running reply. Under the registry lock: the
// chat's entry must exist, not be closing, its token not be cancelled and its pause flag not be
// set; then `store` runs with the database (its mutex taken inside the registry lock) and, when it
// reports success, the entry's `queued_message` is set. So a normal end of the reply cannot slip
// between the check and the store: every accepted message is seen by the reply loop.
enum class QueueOutcome { Refused, Stored, StoreFailed };
QueueOutcome queue_into_run(AppState& state, std::string_view key,
                            const std::function<bool(storage::Database&)>& store);

}  // namespace praxle::desktop
