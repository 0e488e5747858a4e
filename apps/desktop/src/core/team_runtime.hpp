#pragma once
// The team runtime: every delegated job of the application while it is alive (waiting for a
// server slot, running on a worker, or finished and not yet collected), the file locks each job
// holds per workspace, the model servers that recently went silent, and the jobs dropped while
// their run was still going. Nothing of it is stored; it starts empty at every start.
//
// One lock (class team_runtime) guards the whole table. It is held for one operation at a time,
// on any thread, never across a wait, a blocking call, a model request or the database lock.
// Waiting for a change is done on AppState::run_changed, not on this lock.

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/lock_order.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"

namespace praxle::desktop {

// Why a team tool or a job's run failed. Its word is what the leader reads in
// "Error ({word}): {text}"; decisions are made on the value, never on the words.
enum class TeamFailureCode : std::uint8_t {
    Failed,
    Cancelled,
    Refused,
    NotFound,
    ServerSilent,
    ServerBusy,
    NoEligibleWorker,
    InvalidResult,
    WorkerDeclined,
    BudgetExceeded,
    FilesBusy,
    FilesChanged,
};

}  // namespace praxle::desktop

namespace praxle {
template <>
struct WordsOf<desktop::TeamFailureCode> {
    static constexpr std::string_view name = "TeamFailureCode";
    static constexpr std::array<std::string_view, 12> words{
        "failed",      "cancelled",          "refused",        "not_found",       "server_silent",
        "server_busy", "no_eligible_worker", "invalid_result", "worker_declined", "budget_exceeded",
        "files_busy",  "files_changed"};
};
}  // namespace praxle

namespace praxle::desktop {

// The failure answer of the team tools and of a job's run.
struct TeamToolFailure {
    std::string text;
    TeamFailureCode code = TeamFailureCode::Failed;
    bool overran = false;  // the worker went past the worker job time limit
    bool operator==(const TeamToolFailure&) const = default;
};

// What the leader model reads for a failure: "Error ({word}): {text}".
inline std::string team_failure_model_text(const TeamToolFailure& failure) {
    std::string out = "Error (";
    out += to_word(failure.code);
    out += "): ";
    out += failure.text;
    return out;
}

// The states of an entry; their index is the state number (done 0, failed 1, waiting 2,
// running 3), so "2 or more" means the job is still under way.
struct TeamJobDone {
    std::string result;        // the short line recorded as the tool action's result
    std::string model_result;  // what the leader model reads
    bool operator==(const TeamJobDone&) const = default;
};
struct TeamJobFailed {
    TeamToolFailure failure;
    bool operator==(const TeamJobFailed&) const = default;
};
struct TeamJobWaiting {
    std::string server;  // the worker's server name as delegation wrote it
    bool operator==(const TeamJobWaiting&) const = default;
};
struct TeamJobRunning {
    bool operator==(const TeamJobRunning&) const = default;
};
using TeamJobState = std::variant<TeamJobDone, TeamJobFailed, TeamJobWaiting, TeamJobRunning>;

inline bool team_job_under_way(const TeamJobState& state) {
    return state.index() >= 2;
}

struct TeamJobEntry {
    TeamJobState state;
    std::string job_id;  // the id of the leader's team_delegate tool action
    std::string session_id;
    std::string workspace_id;
    std::string provider_id;  // the worker the job is on now
    std::string model_id;
    std::string since;  // stored-timestamp form; set at creation and at every change of state
    CancellationToken cancel;
    bool direct = false;  // the job runs as a direct job
    JobType job_type = JobType::SummarizeFile;
};

// The data the lock guards, in the order of its fields.
struct TeamRuntimeData {
    std::vector<TeamJobEntry> jobs;                                // in the order they were added
    std::unordered_map<std::string, agent::FileLocks> file_locks;  // workspace id -> its locks
    std::unordered_map<std::string, Instant> server_marks;         // provider id -> last silence
    std::set<std::string> dropped;                                 // dropped while still running
    std::unordered_map<std::string, std::string> lock_owners;      // job id -> leader session id
};

class TeamRuntime {
  public:
    TeamRuntime() = default;
    TeamRuntime(const TeamRuntime&) = delete;
    TeamRuntime& operator=(const TeamRuntime&) = delete;

    // Runs `f` on the data with the lock held for the call alone: one whole operation, which
    // must not wait, send events or take another lock.
    template <typename F>
    auto with(F&& f) -> std::invoke_result_t<F&, TeamRuntimeData&> {
        std::lock_guard hold(mutex_);
        return f(data_);
    }

  private:
    mutable CheckedMutex mutex_{locks::kTeamRuntime};
    TeamRuntimeData data_;
};

}  // namespace praxle::desktop
