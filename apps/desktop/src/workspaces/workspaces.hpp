#pragma once
// The workspace registry: one canonical root per folder, one row and id per root, and the list of
// workspaces open as tabs. `register_workspace` is the one way a folder becomes (or is refreshed
// as) a workspace: by typed path, by id, or through the folder picker.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/workspace.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// Settles a chat's team jobs when its workspace goes (the reply area fills it at start-up);
// true when anything changed.
struct WorkspaceChatSettler {
    std::function<bool(AppState&, std::string_view session_id)> settle;
};

inline constexpr std::size_t kRecentWorkspaces = 20;
inline constexpr std::string_view kPickWorkspaceTitle = "Open a project folder";

// The canonical root of a folder: every symbolic link resolved (realpath), or the errno.
Expected<std::filesystem::path, int> simplified_canonical_path(const std::filesystem::path& path);
// Both paths name one folder (same device and inode); a path that cannot be read counts as
// different.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The typed text of open_workspace_path as a folder path: trimmed, "~" expanded from HOME (else
// USERPROFILE); an empty text is "enter a folder path".
Expected<std::filesystem::path, CommandError> expand_home_path(std::string_view typed);

// Registers (or refreshes) the folder, adds it to the open list and sends workspace_opened.
Expected<storage::Workspace, CommandError> register_workspace(App& app, AppState& state,
                                                              const std::filesystem::path& folder);

// The canonical root of a workspace, checked to exist and to be a folder, for every command that
// works inside one.
Expected<std::filesystem::path, CommandError> resolve_workspace(AppState& state,
                                                                std::string_view workspace_id);

}  // namespace praxle::desktop
