#include "workspaces/workspace_idle.hpp"

#include <vector>

#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"

namespace praxle::desktop {

std::optional<std::string> worker_changing_files(AppState& state, std::string_view workspace_id) {
    return state.team_runtime.with([&](const TeamRuntimeData& runtime) {
        return worker_changing_files(runtime, workspace_id);
    });
}

Expected<void, CommandError> ensure_workspace_idle(AppState& state, std::string_view workspace_id) {
    if (std::optional<std::string> worker = worker_changing_files(state, workspace_id))
        return unexpected(CommandError{ErrorCode::InvalidInput, std::move(*worker)});
    for (const RunSnapshot& run : snapshot_runs(state)) {
        if (run.workspace_id == workspace_id && (run.may_change_files || run.is_task)) {
            return unexpected(CommandError{
                ErrorCode::Busy,
                "a chat or task is changing this workspace; wait for it before moving the branch"});
        }
    }
    return {};
}

}  // namespace praxle::desktop
