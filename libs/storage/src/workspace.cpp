#include "praxle/storage/workspace.hpp"

#include <algorithm>

#include "praxle/base/ids.hpp"
#include "praxle/base/string_list.hpp"
#include "praxle/storage/settings_table.hpp"
#include "rows.hpp"

namespace praxle::storage {

Result<Workspace> workspace_from_row(const Row& row) {
    Workspace w;
    w.trust_level = TRY(detail::strict_word<WorkspaceTrust>(row, 3, "unknown trust level"));
    w.id = TRY(row_get_text(row, 0));
    w.name = TRY(row_get_text(row, 1));
    w.root_path = TRY(row_get_text(row, 2));
    w.is_git_repo = TRY(row_get_flag(row, 4));
    w.created_at = TRY(row_get_text(row, 5));
    w.last_opened_at = TRY(row_get_text(row, 6));
    w.git_enabled = TRY(row_get_flag(row, 7));
    return w;
}

Result<std::optional<Workspace>> query_workspace_row(Connection& conn, std::string_view sql,
                                                     std::string_view param) {
    return query_one(conn, sql, {param}, workspace_from_row);
}

Result<std::optional<Workspace>> load_workspace(Connection& conn, std::string_view id) {
    static const std::string sql =
        "SELECT " + std::string(kWorkspaceColumns) + " FROM workspaces WHERE id = ?1";
    return query_workspace_row(conn, sql, id);
}

Result<std::vector<Workspace>> load_recent_workspaces(Connection& conn, std::int64_t limit) {
    static const std::string sql = "SELECT " + std::string(kWorkspaceColumns) +
                                   " FROM workspaces ORDER BY last_opened_at DESC LIMIT ?1";
    return query_all(conn, sql, {limit}, workspace_from_row);
}

Result<std::vector<std::string>> load_workspace_roots(Connection& conn) {
    return query_all(conn, "SELECT root_path FROM workspaces", {},
                     [](const Row& row) { return row_get_text(row, 0); });
}

Result<Workspace> upsert_workspace(Connection& conn, std::string_view name,
                                   std::string_view root_path, bool is_git_repo,
                                   std::string_view now) {
    TRY(conn.execute(
        "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (root_path) DO UPDATE SET "
        "name = excluded.name, is_git_repo = excluded.is_git_repo, "
        "last_opened_at = excluded.last_opened_at",
        {new_uuid_v4(), name, root_path, is_git_repo, now, now}));
    return detail::found_or_vanished(load_workspace_by_root(conn, root_path), "workspace",
                                     root_path);
}

Result<std::int64_t> delete_workspace_record(Connection& conn, std::string_view id) {
    return conn.execute("DELETE FROM workspaces WHERE id = ?1", {id});
}

Result<std::optional<Workspace>> load_workspace_by_root(Connection& conn,
                                                        std::string_view root_path) {
    static const std::string sql =
        "SELECT " + std::string(kWorkspaceColumns) + " FROM workspaces WHERE root_path = ?1";
    return query_workspace_row(conn, sql, root_path);
}

Result<std::optional<Workspace>> update_workspace_git_enabled(Connection& conn, std::string_view id,
                                                              bool enabled) {
    TRY(conn.execute("UPDATE workspaces SET git_enabled = ?2 WHERE id = ?1", {id, enabled}));
    return load_workspace(conn, id);
}

Result<std::optional<std::string>> load_workspace_github_repo(Connection& conn,
                                                              std::string_view id) {
    auto repo = TRY(query_one(conn, "SELECT github_repo FROM workspaces WHERE id = ?1", {id},
                              [](const Row& row) { return row_get_opt_text(row, 0); }));
    return repo ? std::move(*repo) : std::nullopt;
}

Result<void> update_workspace_github_repo(Connection& conn, std::string_view id,
                                          std::optional<std::string_view> repo) {
    TRY(conn.execute("UPDATE workspaces SET github_repo = ?2 WHERE id = ?1", {id, repo}));
    return {};
}

Result<std::vector<std::string>> load_open_workspace_ids(Connection& conn) {
    if (auto stored = TRY(read_setting(conn, kOpenWorkspaceIdsKey))) {
        // A damaged list must never keep the program from starting; the next save replaces it.
        return decode_string_list(*stored).value_or(std::vector<std::string>{});
    }
    auto older = TRY(read_setting(conn, kActiveWorkspaceIdKey));
    if (!older)
        return std::vector<std::string>{};
    std::vector<std::string> ids{std::move(*older)};
    TRY(save_open_workspace_ids(conn, ids));
    return ids;
}

Result<void> save_open_workspace_ids(Connection& conn, std::span<const std::string> ids) {
    TRY(write_setting(conn, kOpenWorkspaceIdsKey, encode_string_list(ids)));
    TRY(conn.execute("DELETE FROM settings WHERE key = ?1", {kActiveWorkspaceIdKey}));
    return {};
}

Result<bool> remove_open_workspace_id(Connection& conn, std::string_view id) {
    auto ids = TRY(load_open_workspace_ids(conn));
    const auto removed = std::erase(ids, id);
    if (removed == 0)
        return false;
    TRY(save_open_workspace_ids(conn, ids));
    return true;
}

}  // namespace praxle::storage
