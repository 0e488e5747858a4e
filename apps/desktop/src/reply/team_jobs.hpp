#pragma once
// What the reply loop does with a chat's team jobs: their ids, settling the chat's jobs when it
// moves on, and handing the three team tools to the team engine of the area above.

#include <string>
#include <string_view>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"
#include "reply/team_engine.hpp"

namespace praxle::desktop {

class App;
struct AppState;
struct ReplyRequest;

// The ids of the chat's jobs in the team runtime, in start order, leaving out dropped ones. Takes
// the runtime's lock itself (session_team_jobs of core/team_runtime_ops.hpp is the locked form).
std::vector<std::string> session_team_jobs(AppState& state, std::string_view session_id);

// Stops the chat's running jobs and decides the ones waiting for a decision; true when anything
// changed (the caller then sends team_changed).
bool settle_session_jobs(AppState& state, std::string_view session_id, bool changing_jobs_only);

// Runs team_delegate, team_wait or team_review for the recorded action and finishes it, through
// the team engine's run_tool.
TeamToolResult run_team_tool(ReplyRequest& request, AppState& state,
                             const storage::ToolAction& action,
                             const agent::PlannedAction& planned);

}  // namespace praxle::desktop
