// The compatibility-check commands: run_compat_check, cancel_compat_check and compat_report
// (running_compat_check is the dispatcher's own, core/app_commands.cpp).
//
// A run is registered in `running_checks` for its provider before anything else and removed
// when the command ends, however it ends; compat_finished goes out after the entry is gone, so
// a page that asks running_compat_check on it sees null.
#include "compat/compat_commands.hpp"

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/providers/compat.hpp"
#include "praxle/providers/stored.hpp"
#include "praxle/storage/provider.hpp"
#include "providers/provider_service.hpp"

namespace praxle::desktop {

namespace {

constexpr std::string_view kAlreadyRunning =
    "a compatibility check is already running on this provider";
constexpr std::string_view kMoved =
    "the provider moved to another server during the check, so its results were dropped";

// Removes the provider's entry when it ends, or earlier through release().
class RegistrationGuard {
  public:
    RegistrationGuard(AppState& state, std::string provider_id)
        : state_(state), provider_id_(std::move(provider_id)) {}
    RegistrationGuard(const RegistrationGuard&) = delete;
    RegistrationGuard& operator=(const RegistrationGuard&) = delete;
    ~RegistrationGuard() { release(); }

    void release() {
        if (std::exchange(active_, false))
            state_.running_checks.remove(provider_id_);
    }

  private:
    AppState& state_;
    std::string provider_id_;
    bool active_ = true;
};

CommandError storage_error(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

CommandResult report_json(const storage::CompatReport& report) {
    return storage::encode_compat_report(report);
}

// Everything between registering the run and removing its entry.
CommandResult run_registered(App& app, AppState& state, const std::string& provider_id,
                             const std::string& model_id, const CancellationToken& token) {
    RegistrationGuard guard(state, provider_id);
    auto endpoint = resolve_provider(state, provider_id);
    if (!endpoint)
        return unexpected(command_failure(endpoint.error()));

    auto report_progress = [&](CheckId check) {
        state.running_checks.set_check(provider_id, check);
        emit_app_event(app, CompatProgress{provider_id, model_id, check});
    };
    auto busy = [&] { return provider_in_use(state, provider_id); };
    using Run = Expected<providers::CompatOutcome, providers::ProviderError>;
    std::optional<CommandError> worker_failed;
    Run run = catch_thrown(
        [&]() -> Run {
            return providers::compat_run(state.provider_client, *endpoint, model_id, token, busy,
                                         report_progress, state.clock);
        },
        [&](std::optional<std::string_view> what) -> Run {
            worker_failed = thrown_internal_error(what);
            return unexpected(providers::ProviderError::cancelled());
        });
    if (worker_failed)
        return unexpected(command_failure(*worker_failed));
    save_learned_think_start(state, provider_id, *endpoint, model_id);
    if (!run)
        return unexpected(command_failure(providers::convert_provider_error(run.error())));
    // A report that finished as the user cancelled is dropped.
    if (token.is_cancelled())
        return error_result(ErrorCode::Cancelled, "cancelled");

    storage::CompatReport stored;
    {
        DatabaseLock lock = state.db.lock();
        auto same = providers::provider_on_same_server(lock.connection(), provider_id, *endpoint);
        if (!same)
            return unexpected(command_failure(storage_error(same.error())));
        if (!*same)
            return error_result(ErrorCode::Conflict, std::string(kMoved));
        auto saved =
            storage::store_compat_report(lock.connection(), provider_id, model_id,
                                         std::move(run->report), run->tool_calls_ok, state.clock);
        if (!saved)
            return unexpected(command_failure(storage_error(saved.error())));
        stored = std::move(*saved);
    }
    guard.release();
    if (run->tool_calls_ok)
        emit_app_event(app, ProvidersChanged{});
    return report_json(stored);
}

CommandResult run_compat_check(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string provider_id = TRY(args.required<std::string>("providerId"));
    std::string model_id = TRY(args.required<std::string>("modelId"));
    CancellationToken token;
    if (!state.running_checks.insert(provider_id, model_id, token))
        return error_result(ErrorCode::Conflict, std::string(kAlreadyRunning));
    CommandResult result = run_registered(app, state, provider_id, model_id, token);
    emit_app_event(app, CompatFinished{provider_id, model_id});
    return result;
}

CommandResult cancel_compat_check(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string provider_id = TRY(args.required<std::string>("providerId"));
    return std::string(state.running_checks.cancel(provider_id) ? "true" : "false");
}

CommandResult compat_report(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string provider_id = TRY(args.required<std::string>("providerId"));
    std::string model_id = TRY(args.required<std::string>("modelId"));
    DatabaseLock lock = state.db.lock();
    auto report = storage::load_compat_report(lock.connection(), provider_id, model_id);
    if (!report)
        return unexpected(command_failure(storage_error(report.error())));
    if (!*report)
        return std::string("null");
    return report_json(**report);
}

}  // namespace

bool provider_in_use(AppState& state, const std::string& provider_id) {
    // The run registry's lock is released before the compactions' lock is taken.
    // Runs that wait for an approval or for their team jobs ask the server nothing meanwhile.
    if (state.runs.count_server_runs(provider_id, {}) > 0)
        return true;
    return state.running_compactions.any_of([&](const std::string&, const RunningCompaction& c) {
        return c.provider_id == provider_id;
    });
}

void add_compat_commands(CommandTable& table) {
    add_command(table, "run_compat_check", Runs::async, run_compat_check);
    add_command(table, "cancel_compat_check", Runs::sync, cancel_compat_check);
    add_command(table, "compat_report", Runs::ordered, compat_report);
}

}  // namespace praxle::desktop
