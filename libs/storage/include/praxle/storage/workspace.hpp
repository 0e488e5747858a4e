#pragma once
// Workspace records and the list of workspaces open as tabs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

using praxle::WorkspaceTrust;

struct Workspace {
    std::string id;
    std::string name;
    std::string root_path;
    WorkspaceTrust trust_level = WorkspaceTrust::Untrusted;
    bool is_git_repo = false;
    bool git_enabled = true;
    std::string created_at;
    std::string last_opened_at;
    bool operator==(const Workspace&) const = default;
};

// The columns every query that reads whole workspaces selects, in the reader's order.
inline constexpr std::string_view kWorkspaceColumns =
    "id, name, root_path, trust_level, is_git_repo, created_at, last_opened_at, git_enabled";

// One row selected with kWorkspaceColumns; an unknown trust level is Invalid.
Result<Workspace> workspace_from_row(const Row& row);
// Runs `sql` (selecting kWorkspaceColumns, one text parameter ?1) and reads its first row.
Result<std::optional<Workspace>> query_workspace_row(Connection& conn, std::string_view sql,
                                                     std::string_view param);

Result<std::optional<Workspace>> load_workspace(Connection& conn, std::string_view id);
// The most recently opened workspaces, at most `limit`, latest first.
Result<std::vector<Workspace>> load_recent_workspaces(Connection& conn, std::int64_t limit);
// The folder of every registered workspace.
Result<std::vector<std::string>> load_workspace_roots(Connection& conn);
// Registers the folder under a new id or, when it is registered already, renews its name, Git
// flag and last_opened_at; then reads the workspace back.
Result<Workspace> upsert_workspace(Connection& conn, std::string_view name,
                                   std::string_view root_path, bool is_git_repo,
                                   std::string_view now);
// Returns the number of rows deleted; the workspace's chats and tasks go with it by their
// foreign keys.
Result<std::int64_t> delete_workspace_record(Connection& conn, std::string_view id);
// The workspace registered for a folder (registration upserts on root_path).
Result<std::optional<Workspace>> load_workspace_by_root(Connection& conn,
                                                        std::string_view root_path);
// Sets the Git flag and rereads the workspace (none for an unknown id).
Result<std::optional<Workspace>> update_workspace_git_enabled(Connection& conn, std::string_view id,
                                                              bool enabled);
// The linked GitHub repository "owner/name"; none without a link or without the workspace.
Result<std::optional<std::string>> load_workspace_github_repo(Connection& conn,
                                                              std::string_view id);
// Links (or, with none, unlinks) a repository; an unknown id changes nothing.
Result<void> update_workspace_github_repo(Connection& conn, std::string_view id,
                                          std::optional<std::string_view> repo);

// The ids of the open workspaces in tab order. An unreadable stored list counts as empty; the
// older single-id key is carried over into the list once.
Result<std::vector<std::string>> load_open_workspace_ids(Connection& conn);
// Stores the list and deletes the older single-id key.
Result<void> save_open_workspace_ids(Connection& conn, std::span<const std::string> ids);
// Removes every occurrence of the id; false (and nothing written) when it was not in the list.
Result<bool> remove_open_workspace_id(Connection& conn, std::string_view id);

}  // namespace praxle::storage
