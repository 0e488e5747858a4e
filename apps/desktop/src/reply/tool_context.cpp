#include "reply/tool_context.hpp"

#include <mutex>
#include <optional>

#include "core/state.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/team_decisions.hpp"
#include "praxle/storage/workspace.hpp"
#include "reply/reply_request.hpp"
#include "workers/leader_roster.hpp"
#include "workers/team_facts.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {

Expected<agent::ToolContext, CommandError> build_tool_context(const ReplyRequest& request,
                                                              AppState& state) {
    const ChatContext& chat = request.context;
    if (!chat.workspace_id)
        return unexpected(CommandError{ErrorCode::InvalidInput, std::string(kNoWorkspace)});
    const std::string& workspace_id = *chat.workspace_id;

    agent::ToolContext context;
    std::optional<storage::AppSettings> settings;
    {
        DatabaseLock lock = state.db.lock();
        if (auto loaded = storage::load_settings(lock.connection()))
            settings = std::move(*loaded);
    }
    std::vector<storage::TeamJob> finished;
    {
        DatabaseLock lock = state.db.lock();
        auto jobs = storage::load_finished_team_jobs(lock.connection(), chat.session_id);
        if (!jobs)
            return unexpected(CommandError{ErrorCode::Storage, jobs.error().display()});
        finished = std::move(*jobs);
    }
    {
        DatabaseLock lock = state.db.lock();
        auto direct = storage::load_direct_team_jobs(lock.connection(), chat.session_id);
        if (!direct)
            return unexpected(CommandError{ErrorCode::Storage, direct.error().display()});
        for (const auto& job : *direct) {
            if (job.direct)
                context.direct_jobs.insert(job.id);
        }
    }
    TeamToolFacts team = team_tool_facts(state, chat.session_id, workspace_id, finished);
    context.running_direct_job = std::move(team.running_direct_job);
    context.file_locks = std::move(team.file_locks);
    context.finished_jobs = std::move(team.finished_jobs);

    context.root = TRY(resolve_workspace(state, workspace_id));
    context.skills_dir = state.data_dir / "skills";
    context.confine_commands = settings ? settings->agent_confine_commands : true;
    context.may_ask = true;
    context.leads_team = chat_leads_team(team_chat(chat), state);
    {
        DatabaseLock lock = state.db.lock();
        auto workspace = storage::load_workspace(lock.connection(), workspace_id);
        context.git_enabled = workspace && *workspace && (*workspace)->git_enabled;
    }
    return context;
}

}  // namespace praxle::desktop
