#include "praxle/workspace/listing.hpp"

#include <gtest/gtest.h>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/files.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

class Listing : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_); }

    std::vector<std::string> names(std::string_view path) {
        auto listed = list_workspace_dir(root_, path);
        EXPECT_TRUE(listed) << listed.error().display();
        std::vector<std::string> out;
        for (const ListingEntry& entry : listed.value_or(std::vector<ListingEntry>{})) {
            out.push_back(entry.name);
        }
        return out;
    }

    std::string failure(std::string_view path) {
        auto listed = list_workspace_dir(root_, path);
        return listed ? "(ok)" : listed.error().display();
    }

    TempDir dir_;
    // No global excludes of the machine running the tests.
    test_support::IsolatedGitConfig git_config_{dir_.path()};
    fs::path root_ = dir_ / "ws";
};

TEST_F(Listing, EntriesAndOrder) {
    for (const char* folder : {"Zeta", "alpha", "Beta", ".github", ".git"}) {
        fs::create_directories(root_ / folder);
    }
    write_file(root_ / "b.txt", "bb");
    write_file(root_ / "A.txt", "a");
    write_file(root_ / ".env", "K=1\n");
    write_file(root_ / ".DS_Store", "");
    fs::create_directory_symlink(root_ / "alpha", root_ / "alpha-link");

    auto listed = list_workspace_dir(root_, "");
    ASSERT_TRUE(listed) << listed.error().display();
    const std::vector<ListingEntry> expected = {
        {".github", ".github", true, 0, false},
        {"alpha", "alpha", true, 0, false},
        {"Beta", "Beta", true, 0, false},
        {"Zeta", "Zeta", true, 0, false},
        {".env", ".env", false, 4, true},
        {"A.txt", "A.txt", false, 1, false},
        {"alpha-link", "alpha-link", false, (root_ / "alpha").native().size(), false},
        {"b.txt", "b.txt", false, 2, false},
    };
    EXPECT_EQ(*listed, expected);

    std::string json;
    write_json(std::span(expected).first(1), json);
    EXPECT_EQ(json,
              R"([{"name":".github","path":".github","is_dir":true,"size":0,"protected":false}])");
}

TEST_F(Listing, IgnoreRulesFromTheRootDownOutsideARepository) {
    write_file(dir_ / ".gitignore", "*.txt\n");  // above the root: never read
    write_file(root_ / ".gitignore", "build/\n");
    fs::create_directories(root_ / "build");
    fs::create_directories(root_ / "sub/build");
    write_file(root_ / "sub/a.txt", "");
    write_file(root_ / "sub/build.txt", "");
    EXPECT_EQ(names(""), (std::vector<std::string>{"sub", ".gitignore"}));
    EXPECT_EQ(names("sub"), (std::vector<std::string>{"a.txt", "build.txt"}));
}

// Only "/" separates the names of paths on disk; a name may hold a backslash.
TEST_F(Listing, NamesWithBackslashes) {
    write_file(root_ / "a\\b.txt", "x");
    auto listed = list_workspace_dir(root_, "");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<ListingEntry>{{"a\\b.txt", "a\\b.txt", false, 1, false}}));
}

TEST_F(Listing, Refusals) {
    write_file(root_ / "README.md", "");
    fs::create_directories(root_ / ".git");
    fs::create_directories(root_ / "home/.ssh/keys");
    EXPECT_EQ(failure("README.md"), "invalid path: README.md: not a folder");
    EXPECT_EQ(failure("nope"), "does not exist: nope");
    EXPECT_EQ(failure(".git"), "protected: .git: Praxle never writes inside .git");
    EXPECT_EQ(failure("home/.ssh/keys"), "protected: home/.ssh/keys: may contain SSH keys");
    EXPECT_EQ(failure("../"), "../ is outside the workspace");
    EXPECT_EQ(names("home"), (std::vector<std::string>{".ssh"}));
}

TEST_F(Listing, CurrentFileHash) {
    write_file(root_ / "src/a.rs", "fn a() {}\n");
    write_file(root_ / ".env", "K=1\n");
    auto hash = [&](std::string_view path) -> std::string {
        auto result = current_file_hash(root_, path);
        if (!result)
            return result.error().display();
        return result->value_or("(none)");
    };
    EXPECT_EQ(hash("src/a.rs"), read_workspace_file(root_, "src/a.rs")->hash);
    EXPECT_EQ(hash("src/new.rs"), "(none)");
    EXPECT_EQ(hash("new/dir/x.rs"), "(none)");
    EXPECT_EQ(hash("src"), "invalid path: src: not a regular file");
    EXPECT_EQ(hash(".env"), "protected: .env: may contain secrets");
    EXPECT_EQ(hash("a:b"), "invalid path: a:b: use a path relative to the workspace root: b");
}

}  // namespace
}  // namespace praxle::workspace
