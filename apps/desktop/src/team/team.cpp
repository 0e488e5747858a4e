// The team setup as the front end reads it: team_config and the JSON forms of its records.
#include "core/app.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "team/team_json.hpp"

namespace praxle::desktop {

void serialize_model_ref(const storage::ModelRef& model, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "provider_id", model.provider_id);
    json::write_str_field(obj, "model_id", model.model_id);
    obj.close();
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

}  // namespace

void add_team_commands(CommandTable& table) {
    add_command(table, "team_config", Runs::sync, team_config);
}

}  // namespace praxle::desktop
