#pragma once
// The back end's pieces that the shell runs at start-up, in this order:
//   register_commands: fills the command table, before the window's page loads;
//   setup_app: once, on the UI thread, right after window `main` exists. It handles its own
//     failures (a dialog through the shell, then `shell().exit(code)`), and calls
//     `app.mark_started()` once its shared state is registered.
//
// setup_app, step by step: data folder (created 0700); `crash-logs` with its oldest reports
// pruned; the crash folder published and the panic hook installed; the single-instance lock on
// `praxle.lock`; the database opened, migrated and recovered; AppState built, the settings read
// and the open workspaces emptied unless they are to be restored; AppState, the services and
// Remote handed to the shell; remote access applied; the UI watchdog started. Only the data
// folder, the lock and the database stop start-up; every other step passes over its own
// failures.
//
// Start-up is where the program is put together: it alone of the core includes the areas
// (diagnostics, remote, the commands and services of every area).

#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/storage/database.hpp"

namespace praxle::desktop {

struct AssetTable;

void register_commands(App& app);
// The services the back end's areas look up by type (the tool planner, the prompt sources),
// built here and nowhere else. Areas not built yet are served by stand-ins that find nothing:
// a planner that knows no tool, and prompt sources with no skill and no tool definitions.
void register_services(App& app);
// What the program's own start hands to start-up beyond the App.
struct StartupOptions {
    // The GitHub REST API to ask instead of GitHub's (automated runs against a loopback fake).
    std::optional<std::string> github_api_base;
    // The embedded front end, which remote access serves (none: a build without it).
    const AssetTable* assets = nullptr;
    // Remote access also admits loopback peers (automated runs only, over 127.0.0.0/8).
    bool remote_loopback = false;
};
void setup_app(App& app, const StartupOptions& options = {});

inline constexpr std::string_view kCrashFolderName = "crash-logs";
inline constexpr std::string_view kLockFileName = "praxle.lock";
inline constexpr std::string_view kDatabaseFileName = "praxle.sqlite";

// Why start-up stopped; each kind fixes its dialog and exit code.
struct StartupError {
    enum class Kind { AlreadyRunning, DataFolder, DatabaseOpen };
    Kind kind = Kind::DataFolder;
    std::string path;   // the data folder, or the database file for DatabaseOpen
    std::string error;  // the reason (empty for AlreadyRunning)
};

struct StartupDialog {
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::error;
    int exit_code = 1;
};
StartupDialog startup_dialog(const StartupError& error);

// Steps that can stop start-up, one by one (setup_app runs them in order).
// The data folder: `found` is the application-data folder (none when the
// environment gives none), created with every missing parent, each new folder
// with mode 0700.
Expected<std::filesystem::path, StartupError> prepare_data_folder(
    const std::optional<std::filesystem::path>& found);
// `crash-logs` created and pruned to the 100 greatest report names; failures
// are passed over.
std::filesystem::path prepare_crash_folder(const std::filesystem::path& data_dir);
Expected<platform::LockFile, StartupError> lock_data_folder(const std::filesystem::path& data_dir);
// Opens, migrates and recovers the database; nothing stays open on failure.
Expected<storage::Database, StartupError> open_app_database(const std::filesystem::path& data_dir);

// Hands the think starts stored for each provider's models to the client's cache; a provider
// whose address no longer validates, or whose rows cannot be read, is passed over.
void preload_stored_think_starts(storage::Database& database, providers::ProviderClient& client);

// Hides the window, points it at about:blank and shows the error's dialog; the
// program ends with the error's exit code when the dialog closes.
void show_startup_failure(App& app, const StartupError& error);

}  // namespace praxle::desktop
