#pragma once
// The leader's decisions on its delegated jobs (team_review accept, rework, reject, tests_failed,
// and the acceptance recorded when a job's result is applied with from_job), the re-check of a
// job's inputs before a rework, and the rework itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/team_runtime.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"
#include "reply/team_engine.hpp"
#include "team/team_run.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// The phrase after "job {id} " that says why the decision cannot apply; none when it may.
std::optional<std::string> explain_review_refusal(const storage::TeamJob& job,
                                                  ReviewDecision decision);

Expected<void, TeamToolFailure> review_accept(AppState& state, std::string_view job_id);
Expected<void, TeamToolFailure> review_reject(AppState& state, std::string_view job_id);
Expected<void, TeamToolFailure> review_tests_failed(AppState& state, std::string_view job_id);
Expected<void, TeamToolFailure> review_direct_job(AppState& state, std::string_view job_id,
                                                  ReviewDecision decision);
Expected<void, TeamToolFailure> decide_direct_job(AppState& state, std::string_view job_id,
                                                  ReviewDecision decision);
// Records a delegated job whose result an action applied (from_job) as accepted; true when this
// call recorded it (the caller then sends team_changed).
bool accept_applied_job(AppState& state, std::string_view job_id);

// "noted; fix the failure yourself".
std::string build_tests_failed_note();

// The previous answer a reworked job's worker is shown: the stored result without the hashes
// (and a code task's covers) it recorded, as compact JSON; a result that is not JSON as stored.
std::string previous_answer_for_worker(JobType job_type, const std::string& stored);
// The user message of a reworked job's request: its brief, the leader's feedback (trimmed), its
// inputs and the previous answer.
std::string rework_user_message(const agent::JobSpec& spec, std::string_view feedback,
                                std::string_view previous);

// The TeamEngine of these operations and delegation, for start-up to register.
TeamEngine make_team_engine();

// Sends a finished delegated job back to its worker with the feedback (stored as given, shown
// trimmed); the job's tries after the reset on success. Every refusal before the job's files are
// locked again leaves everything as it was; a later failure gives back exactly the locks this
// call took. When the job cannot be put back in the running list after its reset, its row and
// task end as a job that never reached its worker and its locks are freed.
Expected<std::uint32_t, TeamToolFailure> review_rework(App& app, AppState& state,
                                                       const LeaderReply& reply,
                                                       const storage::TeamJob& job,
                                                       std::string_view feedback);
// review_rework with the start of the new run given (review_rework passes spawn_team_run).
using RunSpawner = std::function<void(App&, JobRunInput)>;
Expected<std::uint32_t, TeamToolFailure> review_rework_with(App& app, AppState& state,
                                                            const LeaderReply& reply,
                                                            const storage::TeamJob& job,
                                                            std::string_view feedback,
                                                            const RunSpawner& spawn);

}  // namespace praxle::desktop
