#include "workspaces/workspaces.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/record_json.hpp"
#include "core/run_registry.hpp"
#include "core/shell_services.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/time.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/workspace/error.hpp"

namespace praxle::desktop {
namespace fs = std::filesystem;
using workspace::OsError;
using workspace::WorkspaceError;

namespace {

CommandError storage_error(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

std::string lossy(const fs::path& path) {
    return to_utf8_lossy(path.native());
}

// The last name of a path, or none for the root.
std::optional<std::string> last_component(std::string_view path) {
    fs::path name = fs::path(std::string(path)).filename();
    if (name.empty())
        return std::nullopt;
    return lossy(name);
}

// The stored part of a registration, all under the database mutex: the root as it is already
// stored when one names the same folder (written the same or, failing that, the same folder by
// identity), the workspace saved under that root's last name (the fallback name for the root
// folder), and the workspace added to the open ones unless it is open already.
Expected<storage::Workspace, storage::StorageError> store_registration(
    storage::Connection& conn, const fs::path& canonical, const std::string& root_text,
    const std::string& fallback_name, bool is_git_repo, const std::string& now) {
    std::vector<std::string> roots = TRY(storage::load_workspace_roots(conn));
    std::string chosen = root_text;
    bool matched = false;
    for (const std::string& root : roots) {
        if (root == root_text) {
            matched = true;
            break;
        }
    }
    if (!matched) {
        for (const std::string& root : roots) {
            if (same_folder(canonical, root)) {
                chosen = root;
                break;
            }
        }
    }
    std::string name = last_component(chosen).value_or(fallback_name);
    storage::Workspace stored =
        TRY(storage::upsert_workspace(conn, name, chosen, is_git_repo, now));

    std::vector<std::string> open = TRY(storage::load_open_workspace_ids(conn));
    if (std::find(open.begin(), open.end(), stored.id) == open.end()) {
        open.push_back(stored.id);
        TRY(storage::save_open_workspace_ids(conn, open));
    }
    return stored;
}

Expected<std::vector<storage::Workspace>, storage::StorageError> load_workspaces_by_ids(
    storage::Connection& conn, const std::vector<std::string>& ids) {
    std::vector<storage::Workspace> found;
    for (const std::string& id : ids) {
        if (auto workspace = TRY(storage::load_workspace(conn, id)))
            found.push_back(std::move(*workspace));
    }
    return found;
}

// The canonical form of an existing folder: only a missing path is "does not exist"; any other
// failure to resolve it is "cannot resolve"; a resolved entry that is no folder is "not a folder".
Expected<fs::path, CommandError> canonical_folder(const fs::path& path) {
    auto canonical = simplified_canonical_path(path);
    if (!canonical) {
        WorkspaceError error =
            canonical.error() == ENOENT
                ? WorkspaceError::does_not_exist(path)
                : WorkspaceError::cannot_resolve(path, OsError::from_errno(canonical.error()));
        return unexpected(workspace::to_command_error(error));
    }
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected(workspace::to_command_error(WorkspaceError::not_a_folder(*canonical)));
    }
    return std::move(*canonical);
}

// ---- Commands ----

CommandResult list_workspaces(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::vector<storage::Workspace> workspaces;
    auto loaded =
        state.db.with([&](storage::Connection& conn) -> Expected<void, storage::StorageError> {
            workspaces =
                TRY(storage::load_recent_workspaces(conn, std::int64_t{kRecentWorkspaces}));
            return {};
        });
    if (!loaded)
        return unexpected(command_failure(storage_error(loaded.error())));
    return workspaces_json(workspaces);
}

CommandResult workspace_result(Expected<storage::Workspace, CommandError> workspace) {
    if (!workspace)
        return unexpected(command_failure(workspace.error()));
    std::string out;
    serialize_workspace(*workspace, out);
    return out;
}

CommandResult open_workspace_path(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string typed = TRY(args.required<std::string>("path"));
    auto folder = expand_home_path(typed);
    if (!folder)
        return unexpected(command_failure(folder.error()));
    return workspace_result(register_workspace(app, state, *folder));
}

CommandResult open_workspace(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("id"));
    Expected<std::optional<storage::Workspace>, storage::StorageError> stored;
    {
        DatabaseLock lock = state.db.lock();
        stored = storage::load_workspace(lock.connection(), id);
    }
    if (!stored)
        return unexpected(command_failure(storage_error(stored.error())));
    if (!*stored)
        return error_result(ErrorCode::NotFound, "workspace is not in the recent list");
    return workspace_result(register_workspace(app, state, (*stored)->root_path));
}

CommandResult open_workspaces(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    Expected<std::vector<storage::Workspace>, storage::StorageError> workspaces;
    {
        DatabaseLock lock = state.db.lock();
        storage::Connection& conn = lock.connection();
        auto ids = storage::load_open_workspace_ids(conn);
        workspaces = ids ? load_workspaces_by_ids(conn, *ids) : unexpected(ids.error());
    }
    if (!workspaces)
        return unexpected(command_failure(storage_error(workspaces.error())));
    return workspaces_json(*workspaces);
}

CommandResult find_workspaces(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    auto ids = TRY(args.required<std::vector<std::string>>("ids"));
    Expected<std::vector<storage::Workspace>, storage::StorageError> workspaces;
    {
        DatabaseLock lock = state.db.lock();
        workspaces = load_workspaces_by_ids(lock.connection(), ids);
    }
    if (!workspaces)
        return unexpected(command_failure(storage_error(workspaces.error())));
    return workspaces_json(*workspaces);
}

CommandResult close_workspace(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("id"));
    Expected<bool, storage::StorageError> removed;
    {
        DatabaseLock lock = state.db.lock();
        removed = storage::remove_open_workspace_id(lock.connection(), id);
    }
    if (!removed)
        return unexpected(command_failure(storage_error(removed.error())));
    if (*removed)
        emit_app_event(app, WorkspaceClosed{id});
    return std::string("null");
}

CommandResult set_workspace_git(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("id"));
    bool enabled = TRY(args.required<bool>("enabled"));
    Expected<std::optional<storage::Workspace>, storage::StorageError> updated;
    {
        DatabaseLock lock = state.db.lock();
        updated = storage::update_workspace_git_enabled(lock.connection(), id, enabled);
    }
    if (!updated)
        return unexpected(command_failure(storage_error(updated.error())));
    if (!*updated)
        return error_result(ErrorCode::NotFound, "workspace not found");
    emit_app_event(app, WorkspaceUpdated{**updated});
    std::string out;
    serialize_workspace(**updated, out);
    return out;
}

CommandResult remove_workspace(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("id"));
    Expected<std::vector<storage::ChatSession>, storage::StorageError> sessions;
    {
        DatabaseLock lock = state.db.lock();
        sessions = storage::load_sessions(lock.connection(), id);
    }
    if (!sessions)
        return unexpected(command_failure(storage_error(sessions.error())));
    // Ask what runs in the workspace's chats to stop; the delete does not wait for them. Their
    // team jobs are settled, with one team_changed for all of them.
    for (const storage::ChatSession& session : *sessions)
        (void)cancel_session_run(state, session.id);
    bool team_changed = false;
    if (std::shared_ptr<WorkspaceChatSettler> settler = app.state<WorkspaceChatSettler>();
        settler && settler->settle) {
        for (const storage::ChatSession& session : *sessions)
            team_changed = settler->settle(state, session.id) || team_changed;
    }
    if (team_changed)
        emit_app_event(app, TeamChanged{});

    Expected<std::int64_t, storage::StorageError> deleted;
    {
        DatabaseLock lock = state.db.lock();
        storage::Connection& conn = lock.connection();
        auto removed = storage::remove_open_workspace_id(conn, id);
        deleted =
            removed ? storage::delete_workspace_record(conn, id) : unexpected(removed.error());
    }
    if (!deleted)
        return unexpected(command_failure(storage_error(deleted.error())));
    if (*deleted > 0)
        emit_app_event(app, WorkspaceRemoved{id});
    return std::string("null");
}

CommandResult pick_workspace(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    OneShotReceiver<FolderChoice> choice =
        pick_folder(app.shell(), std::string(kPickWorkspaceTitle));
    auto received = choice.wait(CancellationToken());
    if (!received)
        return error_result(ErrorCode::Internal, "channel closed");
    const FolderChoice& chosen = *received;
    if (!chosen)
        return error_result(ErrorCode::Internal, chosen.error());
    if (!*chosen)
        return error_result(ErrorCode::Cancelled, "no folder selected");
    // Exactly as the picker gave it: no trimming, no home expansion.
    return workspace_result(register_workspace(app, state, **chosen));
}

}  // namespace

Expected<fs::path, int> simplified_canonical_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return unexpected(errno);
    return fs::path(resolved.get());
}

bool same_folder(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Expected<fs::path, CommandError> expand_home_path(std::string_view typed) {
    std::string_view text = trim_white_space(typed);
    if (text.empty())
        return unexpected(CommandError{ErrorCode::InvalidInput, "enter a folder path"});
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        home = std::getenv("USERPROFILE");
    if (home != nullptr && !text.empty() && text.front() == '~') {
        if (text.size() == 1)
            return fs::path(home);
        if (text[1] == '/' || text[1] == '\\') {
            std::string_view rest = text.substr(1);
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
                rest.remove_prefix(1);
            return fs::path(home) / std::string(rest);
        }
    }
    return fs::path(std::string(text));
}

Expected<storage::Workspace, CommandError> register_workspace(App& app, AppState& state,
                                                              const fs::path& folder) {
    if (folder.native().find('\0') != std::string::npos) {
        return unexpected(workspace::to_command_error(
            WorkspaceError::invalid_path(lossy(folder) + " holds a NUL character")));
    }
    auto canonical = canonical_folder(folder);
    if (!canonical)
        return unexpected(canonical.error());
    // The root is stored and compared as text: a folder whose path is not UTF-8 cannot be one.
    if (!is_valid_utf8(canonical->native())) {
        return unexpected(workspace::to_command_error(
            WorkspaceError::invalid_path(lossy(*canonical) + " is not valid UTF-8")));
    }
    std::string root_text = canonical->native();
    std::string fallback_name = last_component(root_text).value_or(root_text);
    struct stat git {};
    bool is_git_repo = ::stat((*canonical / ".git").c_str(), &git) == 0;

    Expected<storage::Workspace, storage::StorageError> stored;
    {
        DatabaseLock lock = state.db.lock();
        stored = store_registration(lock.connection(), *canonical, root_text, fallback_name,
                                    is_git_repo, now_rfc3339(state.clock));
    }
    if (!stored)
        return unexpected(storage_error(stored.error()));
    emit_app_event(app, WorkspaceOpened{*stored});
    return std::move(*stored);
}

Expected<fs::path, CommandError> resolve_workspace(AppState& state, std::string_view workspace_id) {
    Expected<std::optional<storage::Workspace>, storage::StorageError> stored;
    {
        DatabaseLock lock = state.db.lock();
        stored = storage::load_workspace(lock.connection(), workspace_id);
    }
    if (!stored)
        return unexpected(storage_error(stored.error()));
    if (!*stored)
        return unexpected(CommandError{ErrorCode::NotFound, "workspace not found"});
    fs::path root = (*stored)->root_path;
    auto resolved = canonical_folder(root);
    if (!resolved)
        return unexpected(resolved.error());
    auto again = simplified_canonical_path(*resolved);
    if (!again) {
        return unexpected(workspace::to_command_error(
            WorkspaceError::cannot_resolve(*resolved, OsError::from_errno(again.error()))));
    }
    if (*again != *resolved) {
        return unexpected(workspace::to_command_error(
            WorkspaceError::invalid_path("workspace root must be canonical")));
    }
    return std::move(*resolved);
}

void add_workspace_commands(CommandTable& table) {
    add_command(table, "list_workspaces", Runs::ordered, list_workspaces);
    add_command(table, "open_workspace_path", Runs::ordered, open_workspace_path);
    add_command(table, "open_workspace", Runs::ordered, open_workspace);
    add_command(table, "open_workspaces", Runs::ordered, open_workspaces);
    add_command(table, "find_workspaces", Runs::ordered, find_workspaces);
    add_command(table, "close_workspace", Runs::ordered, close_workspace);
    add_command(table, "set_workspace_git", Runs::ordered, set_workspace_git);
    add_command(table, "remove_workspace", Runs::async, remove_workspace);
    add_command(table, "pick_workspace", Runs::async, pick_workspace);
}

}  // namespace praxle::desktop
