#pragma once
// Team records: the leader, the workers, model profiles, and one record per delegated job with
// the decision taken on it. Each decision is recorded together with the worker's trust event in
// one transaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/json_read.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"
#include "praxle/storage/trust.hpp"

namespace praxle::storage {

using praxle::JobType;

// The status words of a team job (held as the stored text).
namespace team_job_status {
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kInterrupted = "interrupted";
}  // namespace team_job_status

// The decision words of a team job; NULL means undecided.
namespace job_decision {
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kDiscarded = "discarded";
inline constexpr std::string_view kUnreviewed = "unreviewed";
}  // namespace job_decision

struct TeamJob {
    std::string id;  // the id of the leader's team_delegate tool action
    std::string session_id;
    std::optional<std::string> task_id;
    JobType job_type = JobType::SummarizeFile;
    std::string provider_id;  // no foreign key: the record outlives a deleted provider
    std::string model_id;
    std::string status;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::uint32_t> latency_ms;
    bool used = false;
    std::uint32_t tries = 1;
    std::optional<std::string> decision;
    std::vector<std::string> owned_files;
    bool failed_tests = false;
    bool direct = false;
    std::optional<std::string> direct_note;
    std::vector<std::string> changed_files;
    bool collected = false;
    bool overran = false;
    bool operator==(const TeamJob&) const = default;
};

struct ModelRef {
    std::string provider_id;
    std::string model_id;
    bool operator==(const ModelRef&) const = default;
};
// Read as {"provider_id","model_id"} (further members skipped) or as [provider_id, model_id].
void read_json(json::Reader& r, ModelRef& v);

struct ModelProfile {
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> nickname;
    std::optional<std::vector<JobType>> assigned_jobs;  // none: any job type
    bool direct_edits = false;
    bool operator==(const ModelProfile&) const = default;
};

struct TeamSetup {
    std::optional<ModelRef> leader;
    std::vector<ModelRef> workers;       // in the order they were added
    std::vector<ModelProfile> profiles;  // by provider id, then model id
    bool operator==(const TeamSetup&) const = default;
};

inline constexpr std::string_view kTeamJobColumns =
    "id, session_id, task_id, job_type, provider_id, model_id, status, result, error, latency_ms, "
    "used, tries, "
    "decision, owned_files, failed_tests, direct, direct_note, changed_files, collected, overran";

// Column errors are Sqlite; an unknown job type or an unreadable file list is Invalid.
Result<TeamJob> team_job_from_row(const Row& row);
// Every row of a prepared team-job query; unreadable rows are skipped with a line on standard
// error.
Result<std::vector<TeamJob>> collect_team_jobs(Statement& stmt);

Result<std::optional<TeamJob>> load_team_job(Connection& conn, std::string_view id);
Result<TeamJob> reload_team_job(Connection& conn, std::string_view id);
// The chat's jobs that still wait for a decision, in the order of delegation.
Result<std::vector<TeamJob>> load_open_team_jobs(Connection& conn, std::string_view session_id);
Result<std::vector<TeamJob>> load_direct_team_jobs(Connection& conn, std::string_view session_id);
// The chat's direct jobs left unreviewed with changed files that no reply was told about yet, in
// the order of delegation.
Result<std::vector<TeamJob>> load_unreported_team_jobs(Connection& conn,
                                                       std::string_view session_id);
// Marks the jobs as told about, all in one transaction.
Result<void> mark_team_jobs_reported(Connection& conn, std::span<const std::string> ids);
// Whether any job of the chat changed files.
Result<bool> has_team_job_changes(Connection& conn, std::string_view session_id);

Result<std::optional<ModelRef>> load_team_leader(Connection& conn);
Result<std::vector<ModelRef>> load_team_workers(Connection& conn);
// The leader first (when there is one), then the workers.
Result<std::vector<ModelRef>> load_team_members(Connection& conn);
Result<ModelProfile> model_profile_from_row(const Row& row);
Result<std::vector<ModelProfile>> load_model_profiles(Connection& conn);
Result<std::optional<ModelProfile>> load_model_profile(Connection& conn, const ModelRef& model);
Result<TeamSetup> load_team_setup(Connection& conn);

// Refused when the candidate's model id is, ignoring case, another model's nickname.
Result<void> check_team_name_clash(Connection& conn, const ModelRef& candidate);
// Deletes the profile when it holds nothing; returns the number of rows deleted.
Result<std::int64_t> prune_model_profile(Connection& conn, const ModelRef& model);
// Shown in place of a server name whose provider row no longer exists.
std::string_view removed_server_name();

// Sets the model's nickname (none clears it), keeping the rest of its profile; the caller prunes.
Result<void> save_model_nickname(Connection& conn, const ModelRef& model,
                                 const std::optional<std::string>& nickname);
// Deletes the leader row, if any.
Result<void> clear_team_leader(Connection& conn);
// In one transaction: the leader row becomes `leader`, `leader` stops being a worker, and
// `previous` (when given) joins the workers at `added_at` unless it already is one.
Result<void> replace_team_leader(Connection& conn, const ModelRef& leader,
                                 const std::optional<ModelRef>& previous,
                                 std::string_view added_at);
// Adds a worker at `added_at`; an existing worker keeps its row and its place.
Result<void> add_team_worker(Connection& conn, const ModelRef& model, std::string_view added_at);
Result<void> remove_team_worker(Connection& conn, const ModelRef& model);

// True when this call accepted the job; false when it was already accepted and used.
Result<bool> accept_team_job(Connection& conn, std::string_view id);
// Records rejected, discarded or unreviewed on an undecided job.
Result<void> decide_team_job(Connection& conn, std::string_view id, std::string_view decision);
Result<void> mark_team_job_tests_failed(Connection& conn, std::string_view id);
Result<void> mark_team_job_user_rejected(Connection& conn, std::string_view id);
// The rows of a job the leader delegated: its child task (status running, access ask, priority
// 50, attempt 1, at the end of the queue), the task's first event and the job's row, all in one
// transaction, so a failed job row leaves no running task behind.
struct NewDelegatedJob {
    std::string job_id;
    std::string session_id;
    std::string workspace_id;
    std::string task_id;
    std::string title;
    std::string prompt;
    std::string provider_id;
    std::string model_id;
    JobType job_type = JobType::SummarizeFile;
    std::vector<std::string> owned_files;
    std::string now;
};
// Read the task back with reload_task.
Result<void> insert_delegated_job(Connection& conn, const NewDelegatedJob& job);
// The job moved to another worker.
Result<void> move_team_job(Connection& conn, std::string_view id, std::string_view provider_id,
                           std::string_view model_id);

// What the end of a job's run stores on its row and on its worker's trust record.
struct TeamJobOutcome {
    std::string status;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::uint32_t> latency_ms;
    std::string finished_at;
    bool overran = false;
    // The run reached its worker: the record counts the run (none leaves the record alone).
    struct Trust {
        bool declined = false;
        bool invalid = false;
        std::optional<std::uint32_t> latency_ms;  // counted in the average when set
        std::optional<TrustEvent> event;
    };
    std::optional<Trust> trust;
};
// In one transaction: the row's outcome, then (for a provider that still exists) the run on the
// worker's trust record and the event. The worker is the one the row names now.
Result<void> store_team_job_outcome(Connection& conn, const TeamJob& job,
                                    const TeamJobOutcome& outcome);
// Marks the jobs collected, all in one transaction (none of them when one update fails).
Result<void> mark_team_jobs_collected(Connection& conn, std::span<const std::string> ids);

inline constexpr std::string_view kUnstoredJobError =
    "This job ended, but its result could not be stored. Ask the leader to delegate it again.";

// Start-up, before running tasks are interrupted: a job still running whose task had already
// completed or failed lost its final row, so it becomes failed with kUnstoredJobError. Returns
// how many.
Result<std::int64_t> fail_unstored_team_jobs(Connection& conn);

// Start-up: cut-off jobs get their decision, then running jobs become interrupted. Returns how
// many became interrupted.
Result<std::int64_t> interrupt_running_team_jobs(Connection& conn);

}  // namespace praxle::storage
