// The team setup: team_config, which reads it, set_team_leader and set_team_worker, which change
// it, and the JSON forms of its records.
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/time.hpp"
#include "praxle/storage/provider.hpp"
#include "team/team_commands.hpp"
#include "team/team_json.hpp"

namespace praxle::desktop {

void serialize_model_ref(const storage::ModelRef& model, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "provider_id", model.provider_id);
    json::write_str_field(obj, "model_id", model.model_id);
    obj.close();
}

Expected<storage::ModelRef, CommandFailure> read_model_ref(CommandArgs& args) {
    storage::ModelRef model;
    model.provider_id = TRY(args.required<std::string>("providerId"));
    model.model_id = TRY(args.required<std::string>("modelId"));
    return model;
}

void serialize_model_profile(const storage::ModelProfile& profile, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "provider_id", profile.provider_id);
    json::write_str_field(obj, "model_id", profile.model_id);
    json::write_opt_str_field(obj, "nickname", profile.nickname);
    if (profile.assigned_jobs) {
        json::ArrayWriter jobs = json::write_array_field(obj, "assigned_jobs");
        for (JobType job : *profile.assigned_jobs)
            json::write_word(jobs.next(), job);
        jobs.close();
    } else {
        json::write_null_field(obj, "assigned_jobs");
    }
    json::write_bool_field(obj, "direct_edits", profile.direct_edits);
    obj.close();
}

void serialize_team_setup(const storage::TeamSetup& setup, std::string& out) {
    json::ObjectWriter obj(out);
    if (setup.leader)
        serialize_model_ref(*setup.leader, obj.key("leader"));
    else
        json::write_null_field(obj, "leader");
    json::ArrayWriter workers = json::write_array_field(obj, "workers");
    for (const storage::ModelRef& worker : setup.workers)
        serialize_model_ref(worker, workers.next());
    workers.close();
    json::ArrayWriter profiles = json::write_array_field(obj, "profiles");
    for (const storage::ModelProfile& profile : setup.profiles)
        serialize_model_profile(profile, profiles.next());
    profiles.close();
    obj.close();
}

namespace {

constexpr std::string_view kProviderNotFound = "provider not found";

CommandError storage_error(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

// Not found when no provider has the id; storage errors pass on.
Expected<void, CommandError> check_provider(storage::Connection& conn,
                                            std::string_view provider_id) {
    auto provider = storage::load_provider(conn, provider_id);
    if (!provider)
        return unexpected(storage_error(provider.error()));
    if (!*provider)
        return unexpected(CommandError{ErrorCode::NotFound, std::string(kProviderNotFound)});
    return {};
}

CommandResult team_config(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    storage::Result<storage::TeamSetup> setup =
        state.db.with([&](storage::Connection& conn) { return storage::load_team_setup(conn); });
    if (!setup)
        return error_result(ErrorCode::Storage, setup.error().display());
    std::string out;
    serialize_team_setup(*setup, out);
    return out;
}

// The leader row becomes the given model (none clears it); the model stops being a worker and a
// replaced leader becomes one, last. Checks, writes and the answer share one database hold.
Expected<storage::TeamSetup, CommandError> change_leader(
    AppState& state, const std::optional<storage::ModelRef>& leader) {
    DatabaseLock lock = state.db.lock();
    storage::Connection& conn = lock.connection();
    auto fail = [](const storage::StorageError& error) { return unexpected(storage_error(error)); };
    if (!leader) {
        if (auto cleared = storage::clear_team_leader(conn); !cleared)
            return fail(cleared.error());
    } else {
        TRY(check_provider(conn, leader->provider_id));
        if (auto clash = storage::check_team_name_clash(conn, *leader); !clash)
            return fail(clash.error());
        auto previous = storage::load_team_leader(conn);
        if (!previous)
            return fail(previous.error());
        if (*previous == leader)
            previous->reset();
        auto replaced =
            storage::replace_team_leader(conn, *leader, *previous, now_rfc3339(state.clock));
        if (!replaced)
            return fail(replaced.error());
    }
    auto setup = storage::load_team_setup(conn);
    if (!setup)
        return fail(setup.error());
    return std::move(*setup);
}

CommandResult set_team_leader(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::optional<storage::ModelRef> leader = TRY(args.optional<storage::ModelRef>("leader"));
    auto setup = change_leader(state, leader);
    if (!setup)
        return unexpected(command_failure(setup.error()));
    emit_app_event(app, TeamChanged{});
    std::string out;
    serialize_team_setup(*setup, out);
    return out;
}

Expected<void, CommandError> change_worker(AppState& state, const storage::ModelRef& model,
                                           bool available) {
    DatabaseLock lock = state.db.lock();
    storage::Connection& conn = lock.connection();
    TRY(check_provider(conn, model.provider_id));
    storage::Result<void> written;
    if (available) {
        written = storage::check_team_name_clash(conn, model);
        if (written)
            written = storage::add_team_worker(conn, model, now_rfc3339(state.clock));
    } else {
        written = storage::remove_team_worker(conn, model);
    }
    if (!written)
        return unexpected(storage_error(written.error()));
    return {};
}

CommandResult set_team_worker(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const storage::ModelRef model = TRY(read_model_ref(args));
    const bool available = TRY(args.required<bool>("available"));
    if (auto changed = change_worker(state, model, available); !changed)
        return unexpected(command_failure(changed.error()));
    emit_app_event(app, TeamChanged{});
    return std::string("null");
}

}  // namespace

void add_team_commands(CommandTable& table) {
    add_command(table, "team_config", Runs::ordered, team_config);
    add_command(table, "set_team_leader", Runs::ordered, set_team_leader);
    add_command(table, "set_team_worker", Runs::ordered, set_team_worker);
    add_model_profile_commands(table);
    add_trust_commands(table);
    add_team_info_commands(table);
    add_worker_setting_commands(table);
}

}  // namespace praxle::desktop
