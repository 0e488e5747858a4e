#include "core/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "chat/chat_commands.hpp"
#include "context/prompt_sources.hpp"
#include "core/state.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/panic.hpp"
#include "diagnostics/watchdog.hpp"
#include "dispatch/command_table.hpp"
#include "github/github_commands.hpp"
#include "praxle/agent/tool_definitions.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/text.hpp"
#include "praxle/discovery/run.hpp"
#include "praxle/git/secret_attributes.hpp"
#include "praxle/platform/data_dir.hpp"
#include "praxle/platform/os_error.hpp"
#include "praxle/providers/stored.hpp"
#include "praxle/storage/recovery.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/workspace.hpp"
#include "queue/scheduler.hpp"
#include "queue/task_create.hpp"
#include "remote/remote.hpp"
#include "reply/checkpoints.hpp"
#include "reply/team_engine.hpp"
#include "reply/team_jobs.hpp"
#include "reply/tool_calls.hpp"
#include "team/team_review.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace fs = std::filesystem;

namespace {

std::string display_path(const fs::path& path) {
    return to_utf8_lossy(path.native());
}

// mkdir -p, with every folder it creates private to the user.
int create_private_folders(const fs::path& path) {
    fs::path prefix;
    for (const fs::path& part : path) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0)
            continue;
        int error = errno;
        if (error != EEXIST)
            return error;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
    }
    return 0;
}

storage::AppSettings load_startup_settings(AppState& state) {
    DatabaseLock lock = state.db.lock();
    auto settings = storage::load_settings(lock.connection());
    return settings ? std::move(*settings) : storage::default_settings();
}

void clear_open_workspaces(AppState& state) {
    DatabaseLock lock = state.db.lock();
    auto saved = storage::save_open_workspace_ids(lock.connection(), {});
    if (!saved) {
        std::fprintf(stderr, "Could not clear the open workspaces: %s\n",
                     saved.error().display().c_str());
    }
}

HangFacts read_hang_facts(AppState& state) {
    HangFacts facts;
    facts.database_held = state.db.held_elsewhere();
    if (std::optional<std::vector<RunSnapshot>> snapshots = state.runs.try_snapshot()) {
        std::vector<HangRun> runs;
        for (RunSnapshot& snapshot : *snapshots) {
            runs.push_back(HangRun{std::move(snapshot.provider_id),
                                   std::move(snapshot.workspace_id), snapshot.may_change_files});
        }
        facts.runs = std::move(runs);
    }
    return facts;
}

void start_watchdog(App& app, const std::shared_ptr<AppState>& state) {
    auto last_heartbeat = std::make_shared<LastHeartbeat>(real_clock().now());
    WatchdogEnv env;
    env.clock = &real_clock();
    env.sleep = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); };
    env.post_to_ui = [&app](std::function<void()> work) {
        return app.shell().post_to_ui(std::move(work));
    };
    env.read_facts = [state] { return read_hang_facts(*state); };
    env.write_report = [](std::string_view body) {
        return write_crash_report("hang", kHangTitle, body);
    };
    auto thread = start_named_thread(std::string(kWatchdogThreadName),
                                     [env = std::move(env), last_heartbeat]() mutable {
                                         UiWatchdog(std::move(env), last_heartbeat).run();
                                     });
    // Without a watchdog the program still runs; nothing is reported.
    if (thread)
        thread->detach();
}

}  // namespace

StartupDialog startup_dialog(const StartupError& error) {
    switch (error.kind) {
        case StartupError::Kind::AlreadyRunning:
            return {"Praxle",
                    fmt::format("Praxle is already running. Another copy is using its "
                                "data folder, {}.",
                                error.path),
                    MessageKind::info, 0};
        case StartupError::Kind::DataFolder:
            return {"Praxle could not start",
                    fmt::format("Could not use the data folder {}: {}", error.path, error.error),
                    MessageKind::error, 1};
        case StartupError::Kind::DatabaseOpen:
            return {"Praxle could not start",
                    fmt::format("Could not open the database {}: {}", error.path, error.error),
                    MessageKind::error, 1};
    }
    fatal("unknown start-up error kind");
}

Expected<fs::path, StartupError> prepare_data_folder(const std::optional<fs::path>& found) {
    if (!found) {
        return unexpected(StartupError{StartupError::Kind::DataFolder, "(not found)",
                                       "neither XDG_DATA_HOME nor HOME names an absolute folder"});
    }
    if (int error = create_private_folders(*found); error != 0) {
        return unexpected(StartupError{StartupError::Kind::DataFolder, display_path(*found),
                                       platform::os_error_text(error)});
    }
    // The window's web view may have made the folder already (for its own data), with the usual
    // mode; the data folder is the user's alone.
    (void)::chmod(found->c_str(), 0700);
    return *found;
}

fs::path prepare_crash_folder(const fs::path& data_dir) {
    fs::path crash_folder = data_dir / kCrashFolderName;
    (void)create_private_folders(crash_folder);
    prune_crash_reports(crash_folder);
    return crash_folder;
}

Expected<platform::LockFile, StartupError> lock_data_folder(const fs::path& data_dir) {
    auto lock = platform::LockFile::acquire(data_dir / kLockFileName);
    if (lock)
        return std::move(*lock);
    if (lock.error().held_elsewhere) {
        return unexpected(
            StartupError{StartupError::Kind::AlreadyRunning, display_path(data_dir), {}});
    }
    return unexpected(StartupError{StartupError::Kind::DataFolder, display_path(data_dir),
                                   platform::os_error_text(lock.error().error_number)});
}

Expected<storage::Database, StartupError> open_app_database(const fs::path& data_dir) {
    fs::path path = data_dir / kDatabaseFileName;
    auto fail = [&](const storage::StorageError& error) {
        return unexpected(
            StartupError{StartupError::Kind::DatabaseOpen, display_path(path), error.display()});
    };
    auto database = storage::open_database(path);
    if (!database)
        return fail(database.error());
    if (auto recovered = storage::recover_interrupted_work(database->connection); !recovered) {
        return fail(recovered.error());
    }
    return std::move(*database);
}

void preload_stored_think_starts(storage::Database& database, providers::ProviderClient& client) {
    providers::preload_stored_think_starts(database.connection, client);
}

void show_startup_failure(App& app, const StartupError& error) {
    ShellServices& shell = app.shell();
    if (shell.has_main_window()) {
        (void)shell.hide_main_window();
        (void)shell.navigate_main_window("about:blank");
    }
    StartupDialog dialog = startup_dialog(error);
    shell.show_message(MessageDialog{dialog.title, dialog.text, dialog.kind, MessageButtons::ok},
                       [&shell, code = dialog.exit_code](DialogAnswer) { shell.exit(code); });
}

void register_commands(App& app) {
    CommandTable& table = app.commands();
    add_app_commands(table);
    add_remote_commands(table);
    add_workspace_commands(table);
    add_settings_commands(table);
    add_report_commands(table);
    add_action_commands(table);
    add_compaction_commands(table);
    add_chat_commands(table);
    add_file_commands(table);
    add_provider_commands(table);
    add_team_commands(table);
    add_git_commands(table);
    add_skill_commands(table);
    add_queue_commands(table);
    add_discovery_commands(table);
    add_compat_commands(table);
    add_github_commands(table);
}

void register_services(App& app) {
    app.manage(std::make_shared<discovery::DiscoveryEnv>());
    std::shared_ptr<const SkillLookup> skills = pack_skill_lookup();
    app.manage(agent_tools_planner(skills));
    app.manage(std::make_shared<IssueChatStarter>(
        IssueChatStarter{[](App& on, AppState& state, std::string_view session_id,
                            std::string_view prompt) -> Expected<void, CommandError> {
            TRY(start_generation(on, state, session_id, prompt));
            return {};
        }}));
    // A task started from an issue: manual approval, no dependencies, not a draft.
    app.manage(std::make_shared<IssueTaskQueue>(IssueTaskQueue{
        [](App& on, AppState& state, const IssueTask& task) -> Expected<std::string, CommandError> {
            TaskInput input{.workspace_id = task.workspace_id,
                            .title = task.title,
                            .prompt = task.prompt,
                            .provider_id = task.provider_id,
                            .model_id = task.model_id,
                            .access = task.access,
                            .approval = Approval::Manual,
                            .priority = kIssueTaskPriority,
                            .depends_on = {},
                            .draft = false,
                            .branch = task.branch};
            storage::Task stored = TRY(submit_task(on, state, input));
            return stored.id;
        }}));
    app.manage(std::make_shared<TeamEngine>(make_team_engine()));
    app.manage(std::make_shared<WorkspaceChatSettler>(
        WorkspaceChatSettler{[](AppState& state, std::string_view session_id) {
            return settle_session_jobs(state, session_id, false);
        }}));
    app.manage(std::make_shared<PromptSources>(
        PromptSources{skills, [](std::size_t index) -> std::optional<nlohmann::json> {
                          return agent::build_tool_definition(index);
                      }}));
}

void setup_app(App& app, const StartupOptions& options) {
    auto data_dir = prepare_data_folder(platform::app_data_dir());
    if (!data_dir)
        return show_startup_failure(app, data_dir.error());

    set_crash_dir(prepare_crash_folder(*data_dir));
    install_panic_hook();
    // The generated Git attributes files live in the data folder.
    git::set_git_files_folder(*data_dir);

    auto lock = lock_data_folder(*data_dir);
    if (!lock)
        return show_startup_failure(app, lock.error());
    auto database = open_app_database(*data_dir);
    if (!database) {
        // The lock goes before the dialog, so a new copy can start while it is
        // open.
        lock = unexpected(StartupError{});
        return show_startup_failure(app, database.error());
    }

    providers::ProviderClient client = providers::new_provider_client();
    preload_stored_think_starts(*database, client);
    auto state = std::make_shared<AppState>(std::move(*lock), std::move(*database), *data_dir,
                                            real_clock(), std::move(client));
    if (options.github_api_base)
        state->github_api_base = *options.github_api_base;
    storage::AppSettings settings = load_startup_settings(*state);
    if (!settings.restore_last_workspace)
        clear_open_workspaces(*state);

    app.manage(state);
    app.manage(std::make_shared<ReplyCheckpoints>(state));
    register_services(app);
    auto remote = std::make_shared<Remote>();
    remote->server_options.assets = options.assets;
    if (options.remote_loopback) {
        remote->server_options.extra_admitted = [](const platform::IpAddress& address) {
            return !address.v6 && address.bytes[0] == 127;
        };
    }
    manage_remote(app, std::move(remote));
    app.mark_started();
    apply_remote_access(app, settings.remote_port, settings.remote_access);
    // Kept for the life of the program; without its thread no task starts.
    if (auto scheduler = QueueScheduler::start(app, state))
        app.manage(std::move(scheduler));
    start_watchdog(app, state);
}

}  // namespace praxle::desktop
