#pragma once
// The leader's team tools as the reply loop hands them over: team_delegate starts a job (and
// waits for it when asked), team_wait collects finished jobs, team_review carries out a
// decision. Each finishes its tool action; the team engine's run_tool is this entry.

#include <string>
#include <string_view>
#include <vector>

#include "reply/team_engine.hpp"

namespace praxle::desktop {

struct AppState;

TeamToolResult run_leader_team_tool(ReplyRequest& request, AppState& state,
                                    const storage::ToolAction& action,
                                    const agent::PlannedAction& planned);

// What team_wait answers: the blocks the model reads (collected results, then the lines of the
// jobs still open and of listed ids that are neither) and the count line of the action.
struct TeamWaitReport {
    std::string model_text;
    std::string count_line;
};
TeamWaitReport build_team_wait_report(AppState& state, std::string_view session_id,
                                      const std::vector<std::string>& ids,
                                      const std::vector<CollectedJob>& collected);

}  // namespace praxle::desktop
