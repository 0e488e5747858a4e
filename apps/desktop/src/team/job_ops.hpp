#pragma once
// Small operations every step of a team job uses: naming its worker in texts, turning a held
// file or a storage error into the leader's failure, the tool context of a worker's calls, and
// whether a model may still take a job of its type.

#include <functional>
#include <string>
#include <string_view>

#include "core/team_runtime.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/sqlite.hpp"
#include "praxle/storage/team.hpp"

namespace praxle::desktop {

struct AppState;

struct WorkerDescription {
    std::string title;   // "{label} on {server}"
    std::string server;  // the provider's name, or "a removed server"
    bool operator==(const WorkerDescription&) const = default;
};
// Reads the provider and the model's profile in one database hold; a failed read counts as no
// such row.
WorkerDescription describe_worker(AppState& state, std::string_view provider_id,
                                  std::string_view model_id);

// Code files_busy, the wording without its leading "files_busy: ".
TeamToolFailure files_busy_failure(const agent::FilesBusyError& busy);
// Code failed, the storage error's wording.
TeamToolFailure storage_failure(const storage::StorageError& error);
template <typename T>
Expected<T, TeamToolFailure> storage_failure(storage::Result<T> result) {
    if (!result)
        return unexpected(storage_failure(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// A worker's tool calls in the workspace: commands confined, nobody to ask, no team tools, Git
// tools on. Fails as resolve_workspace does.
Expected<agent::ToolContext, CommandError> worker_tool_context(AppState& state,
                                                               std::string_view workspace_id);

// Whether a model may still take a job of this type, read afresh from the team setup on every
// call: a worker, not the leader, and assigned the type (yes when the setup cannot be read).
std::function<bool(const storage::ModelRef&)> still_on_team(AppState& state, JobType job_type);

}  // namespace praxle::desktop
