// The dispatcher's own commands: app_info and running_compat_check.
#include "core/app.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/version.hpp"

namespace praxle::desktop {
namespace {

CommandResult app_info(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::uint32_t schema_version;
    {
        DatabaseLock lock = state.db.lock();
        schema_version = lock.schema_version();
    }
    std::string out;
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "version", kAppVersion);
    json::write_str_field(obj, "data_dir", to_utf8_lossy(state.data_dir.native()));
    json::write_u32_field(obj, "schema_version", schema_version);
    obj.close();
    return out;
}

CommandResult running_compat_check(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string provider_id = TRY(args.required<std::string>("providerId"));
    std::optional<RunningCheck> run = state.running_checks.find(provider_id);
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
    add_command(table, "app_info", Runs::ordered, app_info);
    add_command(table, "running_compat_check", Runs::sync, running_compat_check);
}

}  // namespace praxle::desktop
