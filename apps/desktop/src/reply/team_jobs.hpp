#pragma once
// What the reply loop does with a chat's team jobs: their ids, their file locks, whether the
// chat's model leads a team, settling the chat's jobs when it moves on, and handing the three
// team tools to the team engine of the area above.

#include <map>
#include <optional>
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

struct TeamToolFacts {
    std::optional<std::string> running_direct_job;
    std::map<std::string, agent::FileLock> file_locks;
    std::map<std::string, agent::DelegatedResult> finished_jobs;  // what from_job may apply
};
// In one hold of the team runtime: of `finished` (the chat's done jobs that are undecided or
// accepted), the delegated ones the runtime no longer runs with the changes their results hold;
// the workspace's file locks as the chat sees them; and the workspace's first direct job at work.
TeamToolFacts team_tool_facts(AppState& state, std::string_view session_id,
                              std::string_view workspace_id,
                              const std::vector<storage::TeamJob>& finished);

// The chat's model is the team's leader, with at least one worker.
bool chat_leads_team(const ReplyRequest& request, AppState& state);

// Remembers that the model streamed reasoning, for the model lists; sends providers_changed when
// this is news. Storage errors are dropped.
void note_reasoning_seen(App& app, AppState& state, std::string_view provider_id,
                         std::string_view model_id);

// Runs team_delegate, team_wait or team_review for the recorded action and finishes it, through
// the team engine's run_tool.
TeamToolResult run_team_tool(ReplyRequest& request, AppState& state,
                             const storage::ToolAction& action,
                             const agent::PlannedAction& planned);

}  // namespace praxle::desktop
