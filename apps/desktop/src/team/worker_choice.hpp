#pragma once
// The choice of a worker for a delegated job: which workers may take it, in which order of
// preference, and which one takes it now, so that workers with a reduced share get their part of
// the jobs in turn. Also the assignment and membership tests that a waiting job's run repeats.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/share_credits.hpp"
#include "core/team_runtime.hpp"
#include "praxle/agent/worker_fit.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/trust.hpp"

namespace praxle {
class Executor;
}

namespace praxle::desktop {

struct AppState;

// What the choice reads of a delegated job: its type, the worker the leader named (a nickname or
// a model id, as written), and the bytes of its instructions, input files and input text.
struct PickJob {
    JobType job_type = JobType::SummarizeFile;
    std::optional<std::string> worker;
    std::uint64_t input_bytes = 0;
    CancellationToken cancel;  // ends the wait for the servers' listings
};

// What a job of this type and input size asks of its worker.
agent::JobNeeds job_needs(JobType job_type, std::uint64_t input_bytes);

using agent::job_type_label;
// The job types' words joined with ", ".
std::string join_job_type_names(std::span<const JobType> jobs);

// "{name} is assigned to {jobs} only" when the worker's profile limits it to other job types
// (name: its nickname, else its model id); none when it may take the job.
std::optional<std::string> assignment_refusal(std::span<const storage::ModelProfile> profiles,
                                              const storage::ModelRef& worker, JobType job_type);
// Why the worker may no longer take a job of this type: its assignment, or "{label} is no
// longer a worker on this team" when it is the leader or not among the workers.
std::optional<std::string> worker_unfit_reason(const storage::TeamSetup& setup,
                                               const storage::ModelRef& worker, JobType job_type);

struct WorkerCandidate {
    storage::ModelRef worker;
    std::optional<storage::TrustRecord> trust;  // its record for the job type
    std::optional<std::uint32_t> context_length;
    bool use_tools = false;  // the run offers the worker its read tools
    bool assigned = false;   // its profile lists the job type
};

struct WorkerChoice {
    std::vector<WorkerCandidate> candidates;  // the chosen one first, then by preference
    // share key -> how far this choice moved its credit; subtracting them takes the choice back.
    std::vector<std::pair<std::string, double>> share_changes;
};

struct PickRefusal {
    // NoEligibleWorker, Failed when the setup cannot be read, or Cancelled.
    TeamFailureCode code = TeamFailureCode::Failed;
    std::string message;
    bool operator==(const PickRefusal&) const = default;
};

// Chooses the worker of a job delegated by `leader`, which is never a candidate. Lists each
// server of the candidates once, all at the same time (the first on this thread, the others on
// the executor), and waits for every listing; no lock is held meanwhile.
Expected<WorkerChoice, PickRefusal> pick_worker(AppState& state, Executor& executor,
                                                const storage::ModelRef& leader,
                                                const PickJob& job);

// "{provider_id}\0{model_id}\0{job type}".
std::string share_key(const storage::ModelRef& worker, JobType job_type);

struct SharePoolEntry {
    std::string key;
    std::uint8_t share = 100;  // percent
};
// Raises each pool entry's credit by its share in pool order until one reaches a whole credit
// (or has the full share) and pays for its job; when none does, the highest credit (the earlier
// on a tie) pays for the whole pool's shares. Returns the chosen pool index.
std::size_t choose_by_share(ShareCreditMap& credits, std::span<const SharePoolEntry> pool);
// Each pool key whose credit differs from `before` (the credits before the choice, 0 for a key
// that had none), with the difference.
std::vector<std::pair<std::string, double>> collect_share_changes(
    const ShareCreditMap& credits, std::span<const SharePoolEntry> pool,
    std::span<const double> before);

}  // namespace praxle::desktop
