#pragma once
// What the reply loop asks of the team area above it: delegating a job, collecting finished
// jobs, and carrying out the leader's review decisions. The team area fills one TeamEngine at
// start-up (core/startup.cpp); without one (tests that never delegate) every call is refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/team_runtime.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop {

class App;
struct AppState;
struct ReplyRequest;

// The leader's reply as delegation and rework see it.
struct LeaderReply {
    storage::ModelRef leader;
    std::string session_id;
    std::string workspace_id;
    CancellationToken cancel;  // the reply's token; a job's token is a child of it
    Access access = Access::Ask;
};

// A finished job taken out of the runtime for the leader.
struct CollectedJob {
    std::string job_id;
    std::variant<TeamJobDone, TeamJobFailed> outcome;
};

// The leader's decisions are the planner's own.
using ReviewDecision = agent::ReviewDecision;

using JobFilter = std::optional<std::vector<std::string>>;

struct TeamToolResult {
    bool cancelled = false;
};

struct TeamEngine {
    // Started, with the job id, or the failure the leader reads.
    std::function<Expected<std::string, TeamToolFailure>(
        App&, AppState&, const LeaderReply&, std::string_view job_id, const agent::JobSpec&)>
        delegate;
    // The chat's finished jobs (all, or those in the filter), taken out and marked collected.
    std::function<std::vector<CollectedJob>(AppState&, std::string_view session_id,
                                            const JobFilter&)>
        collect;
    std::function<std::optional<std::string>(const storage::TeamJob&, ReviewDecision)>
        explain_review_refusal;
    // accept, reject or tests_failed of a delegated job; any decision of a direct job.
    std::function<Expected<void, TeamToolFailure>(AppState&, std::string_view job_id,
                                                  ReviewDecision)>
        review;
    // rework: the job's tries after the reset.
    std::function<Expected<std::uint32_t, TeamToolFailure>(
        App&, AppState&, const LeaderReply&, const storage::TeamJob&, std::string_view feedback)>
        rework;
    // Runs team_delegate, team_wait or team_review for the recorded action and finishes it.
    std::function<TeamToolResult(ReplyRequest&, AppState&, const storage::ToolAction&,
                                 const agent::PlannedAction&)>
        run_tool;
    // A job whose result an action applied with from_job; true when this call recorded it.
    std::function<bool(AppState&, std::string_view job_id)> accept_applied;
};

// The engine start-up registered, or none.
std::shared_ptr<const TeamEngine> team_engine(const App& app);

}  // namespace praxle::desktop
