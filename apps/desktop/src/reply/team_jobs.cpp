#include "reply/team_jobs.hpp"

#include <string>

#include <mutex>

#include "core/events.hpp"
#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/storage/provider.hpp"
#include "reply/approvals.hpp"
#include "reply/reply_request.hpp"

namespace praxle::desktop {

std::vector<std::string> session_team_jobs(AppState& state, std::string_view session_id) {
    return state.team_runtime.with([&](TeamRuntimeData& runtime) {
        std::vector<std::string> ids;
        for (const TeamJobEntry& entry : session_team_jobs(runtime, session_id))
            ids.push_back(entry.job_id);
        return ids;
    });
}

bool settle_session_jobs(AppState&, std::string_view, bool) {
    return false;
}

void note_reasoning_seen(App& app, AppState& state, std::string_view provider_id,
                         std::string_view model_id) {
    storage::Result<std::int64_t> added = state.db.with([&](DatabaseLock& lock) {
        return storage::add_reasoning_seen(lock.connection(), provider_id, model_id);
    });
    if (added && *added > 0)
        emit_app_event(app, ProvidersChanged{});
}

TeamToolResult run_team_tool(ReplyRequest& request, AppState& state,
                             const storage::ToolAction& action,
                             const agent::PlannedAction& planned) {
    const agent::ToolError refusal{
        agent::ToolErrorKind::NotAllowed,
        std::string(agent::tool_name(planned.tool)) +
            " needs this chat's model to be the team's leader, with at least one worker"};
    storage::ToolActionFinish finish;
    finish.status = ActionStatus::Failed;
    finish.decision = std::string(agent::kDecisionAuto);
    finish.model_result = agent::model_error_text(refusal);
    finish.error = refusal.message;
    finish_and_report_action(request.app, state, action.id, finish);
    return {};
}

}  // namespace praxle::desktop
