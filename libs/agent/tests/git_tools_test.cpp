// git_status, git_diff and git_commit as the model sees them, in real repositories.
#include <gtest/gtest.h>

#include <filesystem>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::write_file;

struct GitTools : ::testing::Test {
    test_support::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    test_support::IsolatedGitConfig isolated{base};
    fs::path root = base / "repo";
    ToolContext context;
    ToolServices services;
    StopFlag stop = new_stop_flag();

    GitTools() {
        test_support::make_repository(
            root,
            {{"a.txt", "one\n"}, {".env", "KEY=1\n"}, {"gone.txt", "x\n"}, {"link", "target"}});
        context.root = root;
        context.git_enabled = true;
    }
    std::string run(std::string_view tool, std::string_view args) {
        auto planned =
            plan_tool_call(services, context, tool, args, Access::Agent, Approval::Manual);
        if (!planned)
            return model_error_text(planned.error());
        auto outcome = execute_tool_call(services, context, *planned, stop);
        return outcome ? outcome->summary + "|" + outcome->text : model_error_text(outcome.error());
    }
};

TEST_F(GitTools, StatusLines) {
    EXPECT_EQ(run("git_status", ""), "0 changed files|branch: main");
    write_file(root / "a.txt", "two\n");
    git_in(root, {"add", "a.txt"});
    fs::remove(root / "a.txt");
    fs::remove(root / "link");
    fs::create_symlink("a.txt", root / "link");
    write_file(root / "new.txt", "n\n");
    EXPECT_EQ(run("git_status", "{}"),
              "3 changed files|branch: main\na.txt: staged modified, unstaged deleted\nlink: "
              "unstaged typechanged\nnew.txt: untracked");
}

TEST_F(GitTools, DiffsLeaveSecretFilesOut) {
    write_file(root / ".env", "KEY=2\n");
    EXPECT_EQ(run("git_diff", "{}"),
              "0 diff lines|No changes.\n(Left out because they may contain secrets: .env)");
    write_file(root / "a.txt", "changed\n");
    const std::string diff = run("git_diff", "{}");
    EXPECT_TRUE(diff.starts_with("7 diff lines|diff --git a/a.txt b/a.txt\n")) << diff;
    EXPECT_TRUE(diff.ends_with("+changed\n\n(Left out because they may contain secrets: .env)"));
    EXPECT_EQ(diff.find("KEY"), std::string::npos);
    EXPECT_EQ(run("git_diff", R"({"path":"../x"})"), "Error (failed): invalid path ../x");

    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += "a line that makes the diff long enough " + std::to_string(i) + "\n";
    write_file(root / "a.txt", big);
    const std::string long_diff = run("git_diff", R"({"path":"a.txt"})");
    EXPECT_TRUE(long_diff.starts_with("3006 diff lines|"));
    EXPECT_TRUE(long_diff.ends_with("\n… (truncated)"));
    EXPECT_LE(long_diff.size(), std::string("3006 diff lines|").size() + 65536 + 16);
}

TEST_F(GitTools, CommitStagesTheNamedFiles) {
    write_file(root / "a.txt", "two\n");
    write_file(root / "b.txt", "other\n");
    fs::remove(root / "gone.txt");
    const std::string done =
        run("git_commit", R"({"message":"Say \"two\"\n\nbody","paths":["a.txt","gone.txt"]})");
    const std::string hash = git_in(root, {"log", "-1", "--format=%h"});
    EXPECT_EQ(done, "Committed " + hash.substr(0, hash.size() - 1) + " \"Say \"two\"\"|Committed " +
                        hash.substr(0, hash.size() - 1) + " \"Say \"two\"\"");
    EXPECT_EQ(git_in(root, {"status", "--porcelain"}), "?? b.txt\n");
}

TEST_F(GitTools, AFolderInsideALargerRepositoryIsRefused) {
    write_file(root / "sub/c.txt", "c\n");
    context.root = root / "sub";
    const std::string refused = run("git_status", "{}");
    EXPECT_EQ(refused, "Error (failed): this folder's Git config points at another folder, " +
                           root.string());
}

}  // namespace
}  // namespace praxle::agent
