#pragma once
// The leader's decisions on direct jobs, the reset of a job sent back to its worker, and the
// reads the review and the reply's tool context need of team jobs and trust records.

#include <optional>
#include <string_view>
#include <vector>

#include "praxle/storage/sqlite.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/trust.hpp"

namespace praxle::storage {

enum class DirectDecision { Accept, Reject, TestsFailed };

// In one transaction: records the decision on a direct job with the trust event its stored
// status calls for. A missing job is Invalid "team job {id} vanished"; a decision that changes no
// row is refused "job {id} cannot be reviewed that way now".
Result<void> decide_direct_team_job(Connection& conn, std::string_view id, DirectDecision decision);

// In one transaction: puts a finished, undecided, unused job with one try back to running with
// one more try and `feedback` (stored as given), clearing its result, and restarts the worker's
// streak for the job type unless the user pinned the record. Returns the job as stored after the
// reset. A job that cannot be reset is refused "job {id} has already been decided", "job {id}
// has already been reworked once" or "job {id} is not finished"; a missing one is "team job {id}
// vanished".
Result<TeamJob> reset_team_job_for_rework(Connection& conn, std::string_view id,
                                          std::string_view feedback);

// A job that ended before it reached a worker: status cancelled with the failure's text, no
// result or latency, finished at `finished_at`.
Result<void> end_unstarted_team_job(Connection& conn, std::string_view id, std::string_view error,
                                    std::string_view finished_at);

// The worker's trust record for one job type, if any.
Result<std::optional<TrustRecord>> load_trust_record(Connection& conn, std::string_view provider_id,
                                                     std::string_view model_id, JobType job_type);

// The chat's finished jobs that are undecided or accepted, in the order of delegation.
Result<std::vector<TeamJob>> load_finished_team_jobs(Connection& conn, std::string_view session_id);

}  // namespace praxle::storage
