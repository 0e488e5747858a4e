// Workspace rows, the open-workspace list with its older key, and the settings table accessors.

#include "praxle/storage/workspace.hpp"

#include <gtest/gtest.h>

#include "praxle/storage/settings_table.hpp"
#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;
using V = std::vector<std::string>;

class WorkspaceTest : public testing::StorageTest {};

TEST_F(WorkspaceTest, LoadsByIdAndByFolder) {
    add_workspace("w1", "/home/u/project");
    exec("UPDATE workspaces SET is_git_repo = 2, git_enabled = 0 WHERE id = 'w1'");
    auto w = ok(load_workspace(conn, "w1"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->root_path, "/home/u/project");
    EXPECT_EQ(w->trust_level, WorkspaceTrust::Untrusted);
    EXPECT_TRUE(w->is_git_repo);
    EXPECT_FALSE(w->git_enabled);
    EXPECT_EQ(ok(load_workspace_by_root(conn, "/home/u/project")), w);
    EXPECT_EQ(ok(load_workspace(conn, "nope")), std::nullopt);
}

TEST_F(WorkspaceTest, UnknownTrustWordIsInvalid) {
    add_workspace("w1");
    // The CHECK keeps other words out; another tool may still have rebuilt the table without it.
    exec(
        "PRAGMA ignore_check_constraints = 1; UPDATE workspaces SET trust_level = 'Trusted'; "
        "PRAGMA ignore_check_constraints = 0;");
    auto w = load_workspace(conn, "w1");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), "stored value is invalid: unknown trust level \"Trusted\"");
}

TEST_F(WorkspaceTest, GitFlagAndGithubRepo) {
    add_workspace("w1");
    EXPECT_EQ(ok(update_workspace_git_enabled(conn, "nope", false)), std::nullopt);
    EXPECT_EQ(count("workspaces WHERE git_enabled = 1"), 1);
    EXPECT_FALSE(ok(update_workspace_git_enabled(conn, "w1", false))->git_enabled);

    EXPECT_EQ(ok(load_workspace_github_repo(conn, "w1")), std::nullopt);
    EXPECT_EQ(ok(load_workspace_github_repo(conn, "nope")), std::nullopt);
    ok(update_workspace_github_repo(conn, "w1", "octo/repo"));
    EXPECT_EQ(ok(load_workspace_github_repo(conn, "w1")), std::optional<std::string>("octo/repo"));
    ok(update_workspace_github_repo(conn, "w1", std::nullopt));
    EXPECT_EQ(ok(load_workspace_github_repo(conn, "w1")), std::nullopt);
}

TEST_F(WorkspaceTest, OlderSingleKeyIsCarriedOverOnce) {
    EXPECT_EQ(ok(load_open_workspace_ids(conn)), V{});
    EXPECT_EQ(count("settings"), 0) << "nothing is written without either key";

    ok(write_setting(conn, kActiveWorkspaceIdKey, "A"));
    EXPECT_EQ(ok(load_open_workspace_ids(conn)), V{"A"});
    EXPECT_EQ(texts("SELECT key || '=' || value FROM settings"),
              V{"app.open_workspace_ids=[\"A\"]"});
}

TEST_F(WorkspaceTest, UnreadableListCountsAsEmptyAndIsKept) {
    for (const char* stored : {"{}", "[1]", "", "[\"a\"] x"}) {
        ok(write_setting(conn, kOpenWorkspaceIdsKey, stored));
        EXPECT_EQ(ok(load_open_workspace_ids(conn)), V{}) << stored;
        EXPECT_EQ(ok(read_setting(conn, kOpenWorkspaceIdsKey)), std::optional<std::string>(stored));
    }
}

TEST_F(WorkspaceTest, RemovingAnIdRemovesEveryCopy) {
    ok(save_open_workspace_ids(conn, V{"A", "B", "C", "B"}));
    EXPECT_TRUE(ok(remove_open_workspace_id(conn, "B")));
    EXPECT_EQ(ok(read_setting(conn, kOpenWorkspaceIdsKey)),
              std::optional<std::string>("[\"A\",\"C\"]"));
    const auto before = texts("SELECT updated_at FROM settings");
    EXPECT_FALSE(ok(remove_open_workspace_id(conn, "D")));
    EXPECT_EQ(texts("SELECT updated_at FROM settings"), before);
}

TEST_F(WorkspaceTest, SavingAnEmptyListStoresBracketsAndDropsTheOldKey) {
    ok(write_setting(conn, kActiveWorkspaceIdKey, "A"));
    ok(save_open_workspace_ids(conn, V{}));
    EXPECT_EQ(texts("SELECT key || '=' || value FROM settings"), V{"app.open_workspace_ids=[]"});
}

TEST_F(WorkspaceTest, SettingsTableKeepsOneRowPerKey) {
    EXPECT_EQ(ok(read_setting(conn, "never")), std::nullopt);
    ok(write_setting(conn, "k", "first"));
    exec("UPDATE settings SET updated_at = '2000-01-01T00:00:00.000Z'");
    ok(write_setting(conn, "k", "second"));
    EXPECT_EQ(texts("SELECT value FROM settings"), V{"second"});
    EXPECT_NE(texts("SELECT updated_at FROM settings"), V{"2000-01-01T00:00:00.000Z"});
}

}  // namespace
}  // namespace praxle::storage
