// The dispatcher's own commands, and the table of every command of the program.
#include "core/app.hpp"
#include "core/startup.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/version.hpp"
#include "remote/remote.hpp"

namespace praxle::desktop {
namespace {

CommandResult app_info(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::uint32_t schema_version;
    {
        std::lock_guard lock(state.db.mutex);
        schema_version = state.db.db.schema_version;
    }
    std::string out;
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "version", kAppVersion);
    json::write_str_field(obj, "data_dir", to_utf8_lossy(state.data_dir.native()));
    json::write_u32_field(obj, "schema_version", schema_version);
    obj.close();
    return out;
}

CommandResult remote_status(App& app, CommandArgs& args) {
    std::shared_ptr<Remote> remote = app.state<Remote>();
    if (!remote) {
        return unexpected(
            string_failure("command " + args.command() +
                           " needs the remote-access state, which start-up has not set up"));
    }
    return serialize_remote_status(remote->status());
}

CommandResult running_compat_check(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string provider_id = TRY(args.required<std::string>("providerId"));
    std::optional<CompatRun> run;
    {
        std::lock_guard lock(state.compat_runs.mutex);
        auto found = state.compat_runs.map.find(provider_id);
        if (found != state.compat_runs.map.end())
            run = found->second;
    }
    if (!run)
        return std::string("null");
    std::string out;
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "model_id", run->model_id);
    json::write_opt_word_field(obj, "check", run->check);
    obj.close();
    return out;
}

}  // namespace

void add_app_commands(CommandTable& table) {
    add_command(table, "app_info", Runs::sync, app_info);
    add_command(table, "remote_status", Runs::sync, remote_status);
    add_command(table, "running_compat_check", Runs::sync, running_compat_check);
}

void register_commands(App& app) {
    CommandTable& table = app.commands();
    add_app_commands(table);
    add_workspace_commands(table);
    add_settings_commands(table);
    add_report_commands(table);
    add_action_commands(table);
    add_compaction_commands(table);
    add_chat_commands(table);
    add_file_commands(table);
    add_provider_commands(table);
}

}  // namespace praxle::desktop
