#pragma once
// Trust records: how far each worker model is trusted with each job type, and the trust step
// that moves a record after every outcome of a job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

using praxle::JobType;
using praxle::TrustLevel;

// One outcome of a job, applied to the record of its worker and job type.
enum class TrustEvent : std::uint8_t {
    Accepted,             // accepted on the first try
    AcceptedAfterRework,  // accepted after a rework
    RejectedByLeader,
    RejectedByUser,  // the user declined a change built from the job
    FailedTests,     // an accepted change failed its tests
    InvalidAnswer,   // the answer did not pass the job's checks
    Overran,         // the job ran past the worker time limit
    Declined,        // the worker declined the job
};

// The part of a trust record that the step changes.
struct TrustState {
    std::uint32_t streak = 0;
    std::uint8_t share = 100;  // percent of the jobs the worker would otherwise get
    TrustLevel level = TrustLevel::Probation;
    bool operator==(const TrustState&) const = default;
};

inline constexpr std::uint32_t kStreakToTrusted = 5;
inline constexpr std::uint32_t kStreakToAutonomous = 15;
inline constexpr std::uint8_t kMinShare = 10;

// The next state after an event; a pinned record, and `declined`, come back unchanged.
TrustState step_trust(TrustState state, TrustEvent event, bool pinned_by_user);

struct TrustRecord {
    std::string provider_id;
    std::string model_id;
    JobType job_type = JobType::SummarizeFile;
    TrustLevel level = TrustLevel::Probation;
    std::uint32_t runs = 0;
    std::uint32_t accepted_by_leader = 0;
    std::uint32_t rejected_by_leader = 0;
    std::uint32_t rejected_by_user = 0;
    std::uint32_t declined = 0;
    std::uint32_t invalid = 0;
    std::optional<std::uint32_t>
        avg_latency_ms;  // total_latency_ms / timed_runs, none without timed runs
    std::optional<std::string> last_run_at;
    bool pinned_by_user = false;
    std::uint32_t streak = 0;
    std::uint32_t failed_tests = 0;
    std::uint8_t share = 100;  // 10..100
    bool operator==(const TrustRecord&) const = default;
};

inline constexpr std::string_view kTrustColumns =
    "provider_id, model_id, job_type, level, runs, accepted_by_leader, rejected_by_leader, "
    "rejected_by_user, "
    "declined, invalid, total_latency_ms, timed_runs, last_run_at, pinned_by_user, streak, "
    "failed_tests, share";

Result<bool> provider_exists(Connection& conn, std::string_view provider_id);
// Every trust record of the provider's models.
Result<void> delete_trust_records(Connection& conn, std::string_view provider_id);
// Creates the record when missing, steps it and adds the event to its counters. Opens no
// transaction of its own: a caller's transaction rolls it back with everything else. An event for
// a provider that no longer exists is passed over.
Result<void> record_trust_event(Connection& conn, std::string_view provider_id,
                                std::string_view model_id, JobType job_type, TrustEvent event);
// Job type, then level must be known words (Invalid otherwise); share is clamped into 10..100.
Result<TrustRecord> trust_record_from_row(const Row& row);
// Every record by provider, model and job type; unreadable rows are skipped with a line on
// standard error.
Result<std::vector<TrustRecord>> load_trust_records(Connection& conn);
// Puts every record of the model back on probation with streak 0 and the full share; its counts,
// latency, last run and pin stay.
Result<void> reset_trust_records(Connection& conn, std::string_view provider_id,
                                 std::string_view model_id);

}  // namespace praxle::storage
