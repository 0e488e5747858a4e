#pragma once
// AppState: the one object every command and background task shares. Built once by start-up,
// after the data folder is locked and the database is open, and kept until the process ends.
//
// It is many small tables, each behind its own mutex, held for one table operation and never
// across a wait. Where locks nest, the order is:
//   team runtime -> runs -> {running_compactions, context_states, pending_compactions, database}
// every other table is locked alone. The UI watchdog only try-locks `db` and `runs`. Notifiers are
// woken with no table lock held.
//
// Subsystems that keep values of their own here (the team runtime) add their field to AppState
// beside the others.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/records.hpp"
#include "core/run_registry.hpp"
#include "core/session_caches.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/notifier.hpp"
#include "praxle/base/one_shot.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/credentials.hpp"
#include "praxle/storage/database.hpp"

namespace praxle::desktop {

// A hash map behind its own mutex: lock `mutex`, work on `map`, unlock.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
struct LockedMap {
    std::mutex mutex;
    std::unordered_map<Key, Value, Hash> map;
};

struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
        std::size_t a = std::hash<std::string>{}(key.first);
        return a ^
               (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// The database connection and the schema version it reached at start-up, behind one mutex.
struct DatabaseSlot {
    explicit DatabaseSlot(storage::Database database) : db(std::move(database)) {}
    std::mutex mutex;
    storage::Database db;
};

struct RunningCompaction {
    CancellationToken token;
    std::uint64_t seq = 0;
    std::string provider_id;
};

// The compatibility check running on a provider, and the check it is at (none until it reports).
struct CompatRun {
    std::string model_id;
    CancellationToken token;
    std::optional<CheckId> check;
};

// The assistant message being streamed right now.
struct LiveReply {
    std::string session_id;
    std::string content;
    std::string reasoning;
    std::optional<storage::ChatStage> stage;
    Utf16Counter content_units;  // UTF-16 length of `content`, kept piece by piece
    Utf16Counter reasoning_units;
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
    LockedMap<std::string, OneShotSender<bool>> approvals;
    Notifier queue_notify;  // wakes the task scheduler; keeps a wake-up that found no waiter
    Notifier run_changed;   // wakes the runs waiting right now (run ended, approval wait began)

    struct {
        std::mutex mutex;
        std::unordered_set<std::string> set;
    } pending_compactions;
    LockedMap<std::string, RunningCompaction> running_compactions;
    std::atomic<std::uint64_t> compaction_seq{0};
    LockedMap<std::string, ContextState> context_states;
    LockedMap<std::string, TokenRateEntry> token_rates;
    LockedMap<std::pair<std::string, std::string>, ModelWindow, PairHash> model_windows;
    LockedMap<std::string, std::string> session_roots;
    LockedMap<std::string, LiveReply> live_replies;
    LockedMap<std::string, CompatRun> compat_runs;

    // Where API keys are read and kept; null means the session's store through the process-wide
    // cache (tests put a cache over an in-memory store here).
    storage::CredentialCache* credentials = nullptr;
};

// The credential cache the state uses.
storage::CredentialCache& credentials_of(AppState& state);

}  // namespace praxle::desktop
