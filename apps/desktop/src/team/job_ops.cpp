#include "team/job_ops.hpp"

#include <optional>

#include "core/state.hpp"
#include "praxle/agent/worker_fit.hpp"
#include "praxle/storage/provider.hpp"
#include "team/worker_choice.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {

WorkerDescription describe_worker(AppState& state, std::string_view provider_id,
                                  std::string_view model_id) {
    const storage::ModelRef model{std::string(provider_id), std::string(model_id)};
    std::optional<std::string> name;
    std::optional<storage::ModelProfile> profile;
    {
        DatabaseLock lock = state.db.lock();
        if (auto provider = storage::load_provider(lock.connection(), provider_id);
            provider && *provider)
            name = (*provider)->name;
        if (auto stored = storage::load_model_profile(lock.connection(), model); stored)
            profile = std::move(*stored);
    }
    WorkerDescription description;
    description.server = name.value_or(std::string(storage::removed_server_name()));
    std::vector<storage::ModelProfile> profiles;
    if (profile)
        profiles.push_back(std::move(*profile));
    description.title = agent::label_worker(profiles, model) + " on " + description.server;
    return description;
}

TeamToolFailure files_busy_failure(const agent::FilesBusyError& busy) {
    return TeamToolFailure{agent::files_busy_reason(busy), TeamFailureCode::FilesBusy, false};
}

TeamToolFailure storage_failure(const storage::StorageError& error) {
    return TeamToolFailure{error.display(), TeamFailureCode::Failed, false};
}

Expected<agent::ToolContext, CommandError> worker_tool_context(AppState& state,
                                                               std::string_view workspace_id) {
    agent::ToolContext context;
    context.root = TRY(resolve_workspace(state, workspace_id));
    context.skills_dir = state.data_dir / "skills";
    context.confine_commands = true;
    context.may_ask = false;
    context.leads_team = false;
    context.git_enabled = true;
    return context;
}

std::function<bool(const storage::ModelRef&)> still_on_team(AppState& state, JobType job_type) {
    return [&state, job_type](const storage::ModelRef& model) {
        auto setup =
            state.db.with([](storage::Connection& conn) { return storage::load_team_setup(conn); });
        if (!setup)
            return true;
        return !worker_unfit_reason(*setup, model, job_type);
    };
}

}  // namespace praxle::desktop
