// get_settings and update_settings. A change is merged into the stored document as JSON, read back
// strictly, checked, stored whole, and then announced: remote access is applied again and
// settings_changed carries the new document.
#include "settings/settings_commands.hpp"

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_value.hpp"
#include "remote/remote.hpp"

namespace praxle::desktop {
namespace {

CommandError storage_failure(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

CommandResult get_settings(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    storage::Result<storage::AppSettings> settings =
        state.db.with([&](storage::Connection& conn) { return storage::load_settings(conn); });
    if (!settings)
        return unexpected(command_failure(storage_failure(settings.error())));
    return storage::settings_json(*settings);
}

CommandResult update_settings(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string_view patch = TRY(args.required_raw("patch"));
    auto settings = apply_settings_patch(state, patch);
    if (!settings)
        return unexpected(command_failure(settings.error()));
    apply_remote_access(app, settings->remote_port, settings->remote_access);
    emit_app_event(app, SettingsChanged{*settings});
    return storage::settings_json(*settings);
}

}  // namespace

void merge_settings_json(nlohmann::json& document, const nlohmann::json& patch) {
    if (!document.is_object() || !patch.is_object()) {
        document = patch;
        return;
    }
    for (const auto& [key, value] : patch.items()) {
        auto found = document.find(key);
        if (found == document.end()) {
            document[key] = value;
        } else {
            merge_settings_json(*found, value);
        }
    }
}

Expected<storage::AppSettings, CommandError> apply_settings_patch(AppState& state,
                                                                  std::string_view patch_text) {
    DatabaseLock lock = state.db.lock();
    storage::Connection& conn = lock.connection();
    auto loaded = storage::load_settings(conn);
    if (!loaded)
        return unexpected(storage_failure(loaded.error()));

    auto patch = json::parse_value(patch_text);
    if (!patch || !patch->is_object()) {
        return unexpected(
            CommandError{ErrorCode::InvalidInput, "settings changes must be an object"});
    }
    nlohmann::json document = storage::settings_document(*loaded);
    merge_settings_json(document, *patch);
    // A generic value keeps its keys in ascending order, so the strict reading meets the members
    // in that order and names the first unreadable one by name order.
    auto merged = storage::read_settings_strict(json::dump_compact(document));
    if (!merged) {
        return unexpected(
            CommandError{ErrorCode::InvalidInput, "invalid settings: " + merged.error().message});
    }
    if (merged->remote_port < kLowestRemotePort && merged->remote_port != loaded->remote_port) {
        return unexpected(CommandError{
            ErrorCode::InvalidInput,
            fmt::format("the remote access port must be between 1024 and 65535, not {}",
                        merged->remote_port)});
    }
    if (auto saved = storage::save_settings(conn, *merged); !saved) {
        return unexpected(storage_failure(saved.error()));
    }
    return std::move(*merged);
}

Expected<void, CommandError> store_github_auth(AppState& state, GithubAuth auth) {
    DatabaseLock lock = state.db.lock();
    auto loaded = storage::load_settings(lock.connection());
    if (!loaded)
        return unexpected(storage_failure(loaded.error()));
    loaded->github = auth;
    if (auto saved = storage::save_settings(lock.connection(), *loaded); !saved)
        return unexpected(storage_failure(saved.error()));
    return {};
}

void add_settings_commands(CommandTable& table) {
    add_command(table, "get_settings", Runs::ordered, get_settings);
    add_command(table, "update_settings", Runs::ordered, update_settings);
}

}  // namespace praxle::desktop
