// A worker's two profile switches on the Team page: set_worker_jobs, the job types it may take,
// and set_worker_direct, whether it may change files itself in a code task.
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/team_direct.hpp"
#include "providers/provider_service.hpp"
#include "team/team_commands.hpp"
#include "team/team_json.hpp"

namespace praxle::desktop {

namespace {

constexpr std::string_view kNeedsToolTest =
    "it can only change files directly after passing the tool test";
constexpr std::string_view kNoJobs = "choose at least one job, or let it take any job";

CommandError storage_error(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

Expected<void, CommandError> check_provider(storage::Connection& conn,
                                            std::string_view provider_id) {
    auto provider = storage::load_provider(conn, provider_id);
    if (!provider)
        return unexpected(storage_error(provider.error()));
    if (!*provider)
        return unexpected(CommandError{ErrorCode::NotFound, "provider not found"});
    return {};
}

// The provider check, the write and the pruning in one database hold.
Expected<void, CommandError> change_jobs(AppState& state, const storage::ModelRef& model,
                                         const std::optional<std::vector<JobType>>& jobs) {
    DatabaseLock lock = state.db.lock();
    storage::Connection& conn = lock.connection();
    TRY(check_provider(conn, model.provider_id));
    if (jobs && jobs->empty())
        return unexpected(CommandError{ErrorCode::Storage, std::string(kNoJobs)});
    if (auto saved = storage::save_model_assigned_jobs(conn, model, jobs); !saved)
        return unexpected(storage_error(saved.error()));
    if (auto pruned = storage::prune_model_profile(conn, model); !pruned)
        return unexpected(storage_error(pruned.error()));
    return {};
}

CommandResult set_worker_jobs(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const storage::ModelRef model = TRY(read_model_ref(args));
    std::optional<std::vector<JobType>> jobs = TRY(args.optional<std::vector<JobType>>("jobs"));
    if (auto changed = change_jobs(state, model, jobs); !changed)
        return unexpected(command_failure(changed.error()));
    emit_app_event(app, TeamChanged{});
    return std::string("null");
}

// The server must list the model now and its stored tool test must have passed. The database
// lock is not held while the server is asked.
Expected<void, CommandError> check_tool_test(AppState& state, const storage::ModelRef& model) {
    auto listed = list_server_models(state, model.provider_id);
    if (!listed)
        return unexpected(CommandError{ErrorCode::InvalidInput, listed.error()});
    for (const providers::ModelInfo& info : *listed) {
        if (info.id == model.model_id && info.tool_test && info.tool_test->tools_passed)
            return {};
    }
    return unexpected(CommandError{ErrorCode::InvalidInput, std::string(kNeedsToolTest)});
}

Expected<void, CommandError> change_direct(AppState& state, const storage::ModelRef& model,
                                           bool on) {
    {
        DatabaseLock lock = state.db.lock();
        TRY(check_provider(lock.connection(), model.provider_id));
    }
    if (on)
        TRY(check_tool_test(state, model));
    DatabaseLock lock = state.db.lock();
    storage::Connection& conn = lock.connection();
    if (auto saved = storage::save_model_direct_edits(conn, model, on); !saved)
        return unexpected(storage_error(saved.error()));
    if (auto pruned = storage::prune_model_profile(conn, model); !pruned)
        return unexpected(storage_error(pruned.error()));
    return {};
}

CommandResult set_worker_direct(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const storage::ModelRef model = TRY(read_model_ref(args));
    const bool on = TRY(args.required<bool>("on"));
    if (auto changed = change_direct(state, model, on); !changed)
        return unexpected(command_failure(changed.error()));
    emit_app_event(app, TeamChanged{});
    return std::string("null");
}

}  // namespace

void add_worker_setting_commands(CommandTable& table) {
    add_command(table, "set_worker_jobs", Runs::ordered, set_worker_jobs);
    add_command(table, "set_worker_direct", Runs::async, set_worker_direct);
}

}  // namespace praxle::desktop
