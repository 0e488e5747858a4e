#pragma once
// AppState: the one object every command and background task shares. Built once by start-up,
// after the data folder is locked and the database is open, and kept until the process ends.
//
// It is many small tables (tables.hpp), each owning its mutex, held for one table operation and
// never across a wait; the lock order is in lock_order.hpp. Notifiers are woken with no table
// lock held.
//
// A subsystem that keeps values of its own here adds a table class (or a LockedMap of its own
// values) beside the others, never a bare map and mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/live_replies.hpp"
#include "core/lock_order.hpp"
#include "core/records.hpp"
#include "core/run_registry.hpp"
#include "core/running_checks.hpp"
#include "core/session_caches.hpp"
#include "core/share_credits.hpp"
#include "core/tables.hpp"
#include "core/team_runtime.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/notifier.hpp"
#include "praxle/base/one_shot.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/github/client.hpp"
#include "praxle/github/gh_token.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/providers/model_info.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/credentials.hpp"
#include "praxle/storage/database.hpp"

namespace praxle::desktop {

class DatabaseLock;

// The database connection and the schema version it reached at start-up, behind one mutex. The
// connection is reached only through a DatabaseLock.
class DatabaseSlot {
  public:
    explicit DatabaseSlot(storage::Database database) : db_(std::move(database)) {}
    DatabaseSlot(const DatabaseSlot&) = delete;
    DatabaseSlot& operator=(const DatabaseSlot&) = delete;

    // Holds the lock while the guard lives: for one query or one transaction, never across a
    // wait, an event or another lock the order does not allow.
    DatabaseLock lock();
    // Calls `f` with the lock (which converts to the connection) held for the call alone, and
    // returns what it returns.
    template <typename F>
    auto with(F&& f) -> std::invoke_result_t<F&, DatabaseLock&>;
    // Whether another thread holds the lock at this instant (never blocks).
    bool held_elsewhere();

  private:
    friend class DatabaseLock;
    CheckedMutex mutex_{locks::kDatabase};
    storage::Database db_;
};

// The database lock, held from its making to its end; it cannot be copied or moved out of the
// scope that took it. Converts to the connection, so storage calls take it as it is.
class [[nodiscard]] DatabaseLock {
  public:
    explicit DatabaseLock(DatabaseSlot& slot) : slot_(slot), hold_(slot.mutex_) {}
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    storage::Connection& connection() { return slot_.db_.connection; }
    storage::Connection* operator->() { return &slot_.db_.connection; }
    operator storage::Connection&() { return slot_.db_.connection; }
    storage::Database& database() { return slot_.db_; }
    std::uint32_t schema_version() const { return slot_.db_.schema_version; }

  private:
    DatabaseSlot& slot_;
    std::lock_guard<CheckedMutex> hold_;
};

inline DatabaseLock DatabaseSlot::lock() {
    return DatabaseLock(*this);
}

template <typename F>
auto DatabaseSlot::with(F&& f) -> std::invoke_result_t<F&, DatabaseLock&> {
    DatabaseLock lock(*this);
    return f(lock);
}

inline bool DatabaseSlot::held_elsewhere() {
    if (!mutex_.try_lock())
        return true;
    mutex_.unlock();
    return false;
}

struct RunningCompaction {
    CancellationToken token;
    std::uint64_t seq = 0;
    std::string provider_id;
};

// A server's model list as last fetched (none when the server could not be asked), and when.
struct ServerModels {
    Instant stored_at;
    std::optional<std::vector<providers::ModelInfo>> models;
};

struct AppState {
    AppState(platform::LockFile lock_file, storage::Database database,
             std::filesystem::path data_dir, const Clock& clock = real_clock(),
             providers::ProviderClient provider_client = providers::new_provider_client());
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    platform::LockFile lock_file;  // holds the single-instance lock for the life of the process
    DatabaseSlot db;
    const std::filesystem::path data_dir;
    // The one client of every model server, with its own inner locks.
    providers::ProviderClient provider_client;
    // Time for the per-session caches (tests move a fake one).
    const Clock& clock;

    RunTable runs;
    // A tool action waiting for the user: its answer cell (approve or not), by action id.
    LockedMap<std::string, OneShotSender<bool>> approvals{locks::kApprovals};
    Notifier queue_notify;  // wakes the task scheduler; keeps a wake-up that found no waiter
    Notifier run_changed;   // wakes the runs waiting right now (run ended, approval wait began)

    LockedSet<std::string> pending_compactions{locks::kPendingCompactions};
    LockedMap<std::string, RunningCompaction> running_compactions{locks::kRunningCompactions};
    std::atomic<std::uint64_t> compaction_seq{0};
    LockedMap<std::string, ContextState> context_states{locks::kContextStates};
    LockedMap<std::string, TokenRateEntry> token_rates{locks::kTokenRates};
    LockedMap<std::pair<std::string, std::string>, ModelWindow, PairHash> model_windows{
        locks::kModelWindows};
    LockedMap<std::string, std::string> session_roots{locks::kSessionRoots};
    LiveReplies live_replies;
    // The compatibility check running on each provider.
    RunningChecks running_checks;
    // Model lists of the servers, by provider id, for the model pickers.
    LockedMap<std::string, ServerModels> server_models{locks::kServerModels};
    // Every delegated job while it is alive, its file locks and the silent servers.
    TeamRuntime team_runtime;
    // The worker choice's share credits, per worker and job type.
    ShareCredits share_credits;
    // When each team worker ("{provider_id}\0{model_id}") was last probed for thinking.
    LockedMap<std::string, std::optional<Instant>> worker_probe_stamps{locks::kWorkerProbeStamps};

    // The GitHub REST API every GitHub command asks (GitHub's own; tests and automated runs put
    // a loopback fake here), and where the gh program is looked for.
    std::string github_api_base{github::kGithubApiBase};
    std::vector<std::string> gh_candidates = github::default_gh_candidates();

    // Where API keys are read and kept; null means the session's store through the process-wide
    // cache (tests put a cache over an in-memory store here).
    storage::CredentialCache* credentials = nullptr;
};

// The credential cache the state uses.
storage::CredentialCache& credentials_of(AppState& state);

}  // namespace praxle::desktop
