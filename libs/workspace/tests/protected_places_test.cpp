#include "praxle/workspace/protected_places.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> names;
    for (const fs::path& path : paths)
        names.push_back(path.lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FindProtectedPlaces, FindsSecretsIgnoredOrNotAndKeepsGitReadOnly) {
    TempDir root;
    TempDir outside;
    write_file(root / ".gitignore", ".env\n*.pem\n");
    write_file(root / ".env", "TOKEN=1");
    write_file(root / ".env.example", "TOKEN=");
    write_file(root / "src/config/.env.local", "TOKEN=2");
    write_file(root / "src/main.c", "int main;");
    write_file(root / "keys/server.pem", "key");
    write_file(root / "deploy/.ssh/id_ed25519", "key");  // the folder stands for its contents
    write_file(root / "deploy/.ssh/config", "Host x");
    write_file(root / "SERVICE-ACCOUNT-prod.json", "{}");  // names compare case-insensitively
    write_file(root / ".git/config", "[core]");
    write_file(root / "vendor/lib/.git", "gitdir: ../../.git/modules/lib");
    write_file(outside / ".env", "TOKEN=3");
    fs::create_symlink(outside.path(), root / "linked");   // links are not walked
    fs::create_symlink("/etc/hostname", root / ".npmrc");  // but a protected name is hidden

    ProtectedPlaces places = find_protected_places(root.path());
    EXPECT_EQ(
        relative(places.hidden, root.path()),
        (std::vector<std::string>{".env", ".npmrc", "SERVICE-ACCOUNT-prod.json", "deploy/.ssh",
                                  "keys/server.pem", "src/config/.env.local"}));
    EXPECT_EQ(relative(places.git_folders, root.path()),
              (std::vector<std::string>{".git", "vendor/lib/.git"}));
    EXPECT_FALSE(places.over_cap);
    for (const fs::path& path : places.hidden)
        EXPECT_TRUE(path.is_absolute());
}

TEST(FindProtectedPlaces, OtherNamesOfProtectedFilesAreHidden) {
    TempDir root;
    write_file(root / ".env", "TOKEN=1");
    write_file(root / "deploy/.ssh/id_ed25519", "key");
    write_file(root / "a.txt", "plain");
    write_file(root / "src/deep/main.c", "int main;");
    fs::create_hard_link(root / ".env", root / "notes.txt");
    fs::create_hard_link(root / ".env", root / "src/deep/copy");
    fs::create_hard_link(root / "deploy/.ssh/id_ed25519", root / "key.txt");
    fs::create_hard_link(root / "a.txt", root / "b.txt");  // linked, but to no protected file
    fs::create_symlink("a.txt", root / "c.txt");

    EXPECT_EQ(
        relative(find_protected_places(root.path()).hidden, root.path()),
        (std::vector<std::string>{".env", "deploy/.ssh", "key.txt", "notes.txt", "src/deep/copy"}));
}

TEST(FindProtectedPlaces, StopsPastTheCap) {
    TempDir root;
    for (std::size_t i = 0; i < kMaxSandboxHiddenEntries; ++i)
        write_file(root / ("k" + std::to_string(i) + ".key"), "");
    ProtectedPlaces at_cap = find_protected_places(root.path());
    EXPECT_FALSE(at_cap.over_cap);
    EXPECT_EQ(at_cap.hidden.size(), kMaxSandboxHiddenEntries);

    write_file(root / "one-more.key", "");
    ProtectedPlaces over = find_protected_places(root.path());
    EXPECT_TRUE(over.over_cap);
    EXPECT_EQ(over.hidden.size(), kMaxSandboxHiddenEntries);

    // A root that is not a folder has nothing to hide.
    EXPECT_TRUE(find_protected_places(root / "missing").hidden.empty());
}

}  // namespace
}  // namespace praxle::workspace
