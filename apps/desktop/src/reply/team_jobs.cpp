#include "reply/team_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "context/chat_context.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "core/storage_log.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/base/text.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/team.hpp"
#include "reply/approvals.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_engine.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {

namespace {

std::vector<std::string> session_job_ids(const TeamRuntimeData& runtime,
                                         std::string_view session_id) {
    std::vector<std::string> ids;
    for (const TeamJobEntry& entry : session_team_jobs(runtime, session_id))
        ids.push_back(entry.job_id);
    return ids;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

std::vector<std::string> session_team_jobs(AppState& state, std::string_view session_id) {
    return state.team_runtime.with(
        [&](TeamRuntimeData& runtime) { return session_job_ids(runtime, session_id); });
}

bool settle_session_jobs(AppState& state, std::string_view session_id, bool changing_jobs_only) {
    // The chat's jobs in the runtime.
    const std::vector<std::string> running = session_team_jobs(state, session_id);

    // Which stop, which are left to their runs, which get a decision.
    std::vector<std::string> to_stop;
    std::vector<std::string> left_to_runs;
    std::vector<std::string> decided;
    {
        DatabaseLock lock = state.db.lock();
        for (const std::string& id : running) {
            if (!changing_jobs_only) {
                to_stop.push_back(id);
                continue;
            }
            auto row = storage::load_team_job(lock.connection(), id);
            if (!row || !*row || !agent::job_changes_files((*row)->job_type))
                continue;
            to_stop.push_back(id);
            if ((*row)->direct)
                left_to_runs.push_back(id);
        }
        auto open = storage::load_open_team_jobs(lock.connection(), session_id);
        if (open) {
            for (const storage::TeamJob& job : *open) {
                if (!agent::job_changes_files(job.job_type) || contains(left_to_runs, job.id))
                    continue;
                log_unstored(
                    "a team job's decision",
                    storage::decide_team_job(lock.connection(), job.id,
                                             job.direct ? storage::job_decision::kUnreviewed
                                                        : storage::job_decision::kDiscarded));
                decided.push_back(job.id);
            }
        }
    }
    // Nothing to stop or decide.
    if (to_stop.empty() && decided.empty())
        return false;
    // Stop, then drop or forget.
    state.team_runtime.with([&](TeamRuntimeData& runtime) {
        for (const TeamJobEntry& entry : session_team_jobs(runtime, session_id)) {
            if (!changing_jobs_only || contains(to_stop, entry.job_id))
                entry.cancel.cancel();
        }
        std::vector<std::string> candidates;
        for (const std::string& id : to_stop)
            if (!contains(left_to_runs, id))
                candidates.push_back(id);
        for (const std::string& id : decided)
            if (!contains(left_to_runs, id))
                candidates.push_back(id);
        for (const std::string& id : candidates) {
            const bool direct_at_work =
                std::ranges::any_of(runtime.jobs, [&](const TeamJobEntry& e) {
                    return e.job_id == id && e.direct && team_job_under_way(e.state);
                });
            if (direct_at_work)
                runtime.dropped.insert(id);
            else
                forget_team_job(runtime, id);
        }
    });
    // Waiting runs look again.
    state.run_changed.notify_waiters();
    return true;
}

TeamToolResult run_team_tool(ReplyRequest& request, AppState& state,
                             const storage::ToolAction& action,
                             const agent::PlannedAction& planned) {
    std::shared_ptr<const TeamEngine> engine = team_engine(request.app);
    if (engine && engine->run_tool)
        return engine->run_tool(request, state, action, planned);
    storage::ToolActionFinish finish;
    finish.status = ActionStatus::Failed;
    finish.decision = std::string(agent::kDecisionAuto);
    const TeamToolFailure failure{"the team tools are not available", TeamFailureCode::Failed,
                                  false};
    finish.model_result = team_failure_model_text(failure);
    finish.error = failure.text;
    finish.job_ids = std::vector<std::string>{};
    finish_and_report_action(request.app, state, action.id, finish);
    return {};
}

}  // namespace praxle::desktop
