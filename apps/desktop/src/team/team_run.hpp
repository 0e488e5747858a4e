#pragma once
// A delegated job's life after the leader's team_delegate call: delegation itself (worker choice,
// runtime entry with its file locks, the job's rows), the background run on the worker (slot
// wait, moves, the worker request, the outcome) and the leader's collection of finished jobs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/run_registry.hpp"
#include "core/team_runtime.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/team.hpp"
#include "reply/team_engine.hpp"
#include "team/worker_choice.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// What one run of a job is given.
struct JobRunInput {
    std::string job_id;
    std::string session_id;
    std::string workspace_id;
    WorkerCandidate worker;
    std::string title;  // describe_worker's title of the worker
    agent::JobSpec spec;
    storage::Task task;  // the job's child task
    std::vector<WorkerCandidate> candidates;
    std::vector<std::pair<std::string, double>> share_changes;
    CancellationToken cancel;
    std::uint32_t tries = 1;
    Access leader_access = Access::Ask;
    agent::WorkerPrompt prompt;
};

// A delegated job's waiting entry in the team runtime, as delegation and rework add it.
TeamJobEntry waiting_job_entry(AppState& state, const LeaderReply& reply, std::string_view job_id,
                               const storage::ModelRef& worker, std::string server,
                               JobType job_type, CancellationToken cancel);

// What a job's run is handed, as delegation and rework start it.
struct JobRunParts {
    WorkerCandidate worker;
    std::string title;
    agent::JobSpec spec;
    agent::WorkerPrompt prompt;
    storage::Task task;
    std::vector<WorkerCandidate> candidates;
    std::vector<std::pair<std::string, double>> share_changes;
    CancellationToken cancel;
    std::uint32_t tries = 1;
};
JobRunInput job_run_input(const LeaderReply& reply, std::string_view job_id, JobRunParts parts);

// "job:" + the child task's id.
std::string job_run_key(std::string_view task_id);

// The whole run of one job; every failure becomes the job's recorded outcome. A failure that
// unwinds out of it still ends the job as failed (slot and locks freed) before the crash report.
void run_team_job(App& app, JobRunInput input);
// Starts run_team_job as a detached task of its own.
void spawn_team_run(App& app, JobRunInput input);

// The per-server limit (queue.max_per_provider, at least 1) and the team job limit
// (team_max_jobs within 1..8); 1 and 1 when the settings cannot be read.
struct SlotLimits {
    std::uint32_t per_server = 1;
    std::uint32_t jobs = 1;
    bool operator==(const SlotLimits&) const = default;
};
SlotLimits read_slot_limits(AppState& state);

// The slot wait of one job, one pass at a time: the run arms its wait on run_changed, calls
// pass(), and waits for a wake-up or 2 seconds while the pass answers "go on waiting". Blocked
// time counts only while the job waits behind something other than this application's own team
// jobs; over 599 seconds of it ends the job as server_busy.
class SlotWait {
  public:
    SlotWait(AppState& state, const JobRunInput& input,
             std::function<bool(const storage::ModelRef&)> on_team);

    struct Taken {
        RunHandles handles;
        std::optional<std::size_t> candidate;  // the candidate it moved to, if any
    };
    struct Waiting {};
    using Pass = std::variant<Waiting, Taken, TeamToolFailure>;
    Pass pass();

  private:
    // Whether the job's current worker and each candidate are still on the team.
    struct Eligible {
        bool current = true;
        std::vector<bool> candidates;
    };
    // What one hold of the runtime found.
    struct HoldResult {
        bool gone = false;
        bool registry_refused = false;
        bool own_blocked = false;
        std::optional<Taken> taken;
    };
    Eligible eligible_workers();
    HoldResult try_take_slot(const SlotLimits& limits, const Eligible& eligible);
    bool busy_for_too_long(bool own_blocked);

    AppState& state_;
    const JobRunInput& input_;
    std::string run_key_;
    std::function<bool(const storage::ModelRef&)> on_team_;
    std::chrono::nanoseconds blocked_{0};
    Instant last_check_;
    bool own_blocked_ = false;
};

// Subtracts each change from its credit (a missing key starts at 0).
void take_back_share_changes(AppState& state,
                             std::vector<std::pair<std::string, double>>& share_changes);

// Registry entries on the provider, leaving out `leave_out` and entries that wait for an approval
// or for their team jobs.
std::size_t count_server_runs(AppState& state, std::string_view provider_id,
                              std::string_view leave_out);

// Started, with the job id, or the failure the leader reads.
Expected<std::string, TeamToolFailure> delegate_team_job(App& app, AppState& state,
                                                         const LeaderReply& reply,
                                                         std::string_view job_id,
                                                         const agent::JobSpec& spec);

// The chat's finished jobs (all, or those in `filter`; an empty filter takes none), in runtime
// order, taken out of the runtime. The runtime's lock is held by the caller.
std::vector<CollectedJob> take_finished_jobs(TeamRuntimeData& runtime, std::string_view session_id,
                                             const JobFilter& filter);
// take_finished_jobs under the runtime's lock, then marks the rows collected. Never fails.
std::vector<CollectedJob> mark_jobs_collected(AppState& state, std::string_view session_id,
                                              const JobFilter& filter);

}  // namespace praxle::desktop
