#include "praxle/git/branches.hpp"

#include <algorithm>

#include "git_test_fixture.hpp"
#include "praxle/git/filters.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;
using namespace std::string_literals;

class BranchesTest : public testing::GitTest {
  protected:
    fs::path repo = dir / "repo";
    std::string head() { return git_in(repo, {"symbolic-ref", "--short", "HEAD"}); }
    // The recorded runs of one subcommand.
    std::vector<test_support::RecordedGitRun> runs_of(std::string_view sub) {
        std::vector<test_support::RecordedGitRun> found;
        for (auto& run : take_git_runs()) {
            if (!run.args.empty() && run.args[0] == sub)
                found.push_back(std::move(run));
        }
        return found;
    }
    // A branch "other" that adds `path`.
    void branch_adding(const std::string& path) {
        git_in(repo, {"switch", "-q", "-c", "other"});
        write_file(repo / path, "x\n");
        git_in(repo, {"add", "-A"});
        git_in(repo, {"commit", "-q", "-m", "other"});
        git_in(repo, {"switch", "-q", "main"});
    }
};

TEST_F(BranchesTest, NamesAreCheckedBeforeGitAndThenByGit) {
    make_repository(repo);
    record_git_runs();
    for (std::string_view name : {"", "-x", "a@{b", "@", "a..b", "x y"}) {
        auto refused = validate_branch_name(repo, name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(),
                  GitError::invalid(std::string(name) + " is not a valid branch name"));
    }
    EXPECT_EQ(runs_of("check-ref-format").size(), 2u);  // "a..b" and "x y" only
    for (std::string_view name : {"a@b", "@x", "feature/x"})
        EXPECT_TRUE(validate_branch_name(repo, name)) << name;
    EXPECT_EQ(runs_of("check-ref-format").size(), 3u);
    EXPECT_EQ(create_branch(repo, "-f").error(),
              GitError::invalid("-f is not a valid branch name"));
}

TEST(BranchList, Lines) {
    std::string out = "main\0*\0\nnoul\n dev\0 *\0origin/dev\nx\0**\0origin/x\0more\r\n\0\0\n"s;
    EXPECT_EQ(parse_branch_list(out), (std::vector<BranchEntry>{
                                          {"main", true, std::nullopt},
                                          {" dev", false, "origin/dev"},
                                          {"x", false, "origin/x"},
                                          {"", false, std::nullopt},
                                      }));
}

TEST_F(BranchesTest, CreateListAndSwitch) {
    make_repository(repo);
    ASSERT_TRUE(create_branch(repo, "feature/a"));
    EXPECT_EQ(head(), "main\n");
    auto again = create_branch(repo, "feature/a");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), GitError::failed("fatal: a branch named 'feature/a' already exists"));

    ASSERT_TRUE(switch_new_branch(repo, "topic"));
    EXPECT_EQ(head(), "topic\n");
    auto listed = list_branches(repo);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<BranchEntry>{{"feature/a", false, std::nullopt},
                                                 {"main", false, std::nullopt},
                                                 {"topic", true, std::nullopt}}));

    record_git_runs();
    auto switched = switch_branch(repo, "main");
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ(*switched, std::nullopt);
    EXPECT_EQ(head(), "main\n");
    auto runs = runs_of("switch");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args,
              (std::vector<std::string>{"switch", "--quiet", "--no-recurse-submodules", "main"}));
    EXPECT_TRUE(ran_with(runs[0], repo, flags(false, true, false, true)));

    auto missing = switch_branch(repo, "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, GitErrorKind::Failed);
}

TEST_F(BranchesTest, RemoteBranchesAndTheTrackingCheckout) {
    make_repository(repo);
    git_in(repo, {"branch", "side"});
    fs::path origin = dir / "origin.git";
    git_in(dir.path(), {"clone", "-q", "--bare", repo.string(), origin.string()});

    // A repository without commits gets origin's default branch, tracking it.
    fs::path empty = dir / "empty";
    fs::create_directories(empty);
    git_in(empty, {"init", "-q", "-b", "unborn"});
    git_in(empty, {"remote", "add", "origin", "file://" + origin.string()});
    record_git_runs();
    auto tracked = checkout_tracking_branch(empty);
    ASSERT_TRUE(tracked) << tracked.error().display();
    ASSERT_TRUE(*tracked);
    EXPECT_EQ(**tracked, (TrackedBranch{"main", std::nullopt}));
    auto runs = take_git_runs();
    for (const char* sub : {"fetch", "ls-remote", "checkout"}) {
        auto run = std::find_if(runs.begin(), runs.end(),
                                [&](const auto& r) { return !r.args.empty() && r.args[0] == sub; });
        ASSERT_NE(run, runs.end()) << sub;
        EXPECT_TRUE(ran_with(*run, empty, flags(false, true, false, false))) << sub;
    }
    auto branches = list_branches(empty);
    ASSERT_TRUE(branches);
    EXPECT_EQ(*branches, (std::vector<BranchEntry>{{"main", true, "origin/main"}}));

    // A branch only on the remote is made from it.
    auto side = switch_branch(empty, "side");
    ASSERT_TRUE(side) << side.error().display();
    EXPECT_EQ(git_in(empty, {"rev-parse", "--abbrev-ref", "side@{upstream}"}), "origin/side\n");

    // When LFS would download from elsewhere, the checkout leaves LFS files as pointers.
    fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    git_in(elsewhere, {"init", "-q", "-b", "unborn"});
    git_in(elsewhere, {"remote", "add", "origin", "file://" + origin.string()});
    set_local(elsewhere, "lfs.url", "https://lfs.example/o/r");
    auto pointers = checkout_tracking_branch(elsewhere);
    ASSERT_TRUE(pointers) << pointers.error().display();
    EXPECT_EQ(*pointers, (TrackedBranch{"main", "lfs.example"}));
    runs = take_git_runs();
    auto checkout = std::find_if(runs.begin(), runs.end(), [](const auto& r) {
        return !r.args.empty() && r.args[0] == "checkout";
    });
    ASSERT_NE(checkout, runs.end());
    EXPECT_TRUE(ran_with(*checkout, elsewhere, flags(false, true, true, false)));
}

TEST_F(BranchesTest, TheRepositorysFiltersStopASwitchBeforeItStarts) {
    make_repository(repo, {{".gitattributes", "*.bin filter=crypt\n"}});
    set_local(repo, "filter.crypt.clean", "cat");
    branch_adding("docs/.gitattributes");
    auto attributes = switch_branch(repo, "other");
    ASSERT_FALSE(attributes);
    EXPECT_EQ(attributes.error(),
              GitError::invalid(filter_refusal_text("docs/.gitattributes", "crypt")));

    git_in(repo, {"branch", "-q", "-D", "other"});
    branch_adding("x.gitattributes");
    EXPECT_TRUE(switch_branch(repo, "other"));
    git_in(repo, {"switch", "-q", "main"});
    git_in(repo, {"branch", "-q", "-D", "other"});
    branch_adding("a/b.bin");
    auto filtered = switch_branch(repo, "other");
    ASSERT_FALSE(filtered);
    EXPECT_EQ(filtered.error(), GitError::invalid(filter_refusal_text("a/b.bin", "crypt")));
    EXPECT_EQ(head(), "main\n");

    // Only on a remote: the changes cannot be listed, so the branch itself is named.
    fs::path origin = dir / "origin.git";
    git_in(dir.path(), {"clone", "-q", "--bare", repo.string(), origin.string()});
    git_in(repo, {"branch", "-q", "-D", "other"});
    git_in(repo, {"remote", "add", "origin", origin.string()});
    git_in(repo, {"fetch", "-q", "origin"});
    auto remote_only = switch_branch(repo, "other");
    ASSERT_FALSE(remote_only);
    EXPECT_EQ(remote_only.error(), GitError::invalid(filter_refusal_text("other", "crypt")));
}

TEST_F(BranchesTest, LfsElsewhereSkipsDownloadsAndFailuresSayWhatIsLeft) {
    make_repository(repo);
    fs::path origin = dir / "origin.git";
    git_in(dir.path(), {"init", "-q", "--bare", origin.string()});
    git_in(repo, {"remote", "add", "origin", "file://" + origin.string()});
    git_in(repo, {"branch", "plain"});
    set_local(repo, "lfs.url", "https://lfs.example/o/r");
    record_git_runs();
    auto switched = switch_branch(repo, "plain");
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ(*switched, "lfs.example");
    auto runs = runs_of("switch");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(ran_with(runs[0], repo, flags(false, true, true, true)));
    git_in(repo, {"config", "--unset", "lfs.url"});
    git_in(repo, {"switch", "-q", "main"});

    // An LFS smudge that fails (configured to, as no git-lfs is needed for that).
    write_file(repo / ".gitattributes", "*.bin filter=lfs\n");
    git_in(repo, {"add", ".gitattributes"});
    git_in(repo, {"commit", "-q", "-m", "attributes"});
    git_in(repo, {"switch", "-q", "-c", "large"});
    write_file(repo / "a.bin", "content\n");
    git_in(repo, {"-c", "filter.lfs.clean=cat", "add", "a.bin"});
    git_in(repo, {"commit", "-q", "-m", "large"});
    git_in(repo, {"switch", "-q", "main"});
    set_global("filter.lfs.smudge", "false");
    set_global("filter.lfs.required", "true");
    auto failed = switch_branch(repo, "large");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, GitErrorKind::Failed);
    EXPECT_TRUE(failed.error().text.starts_with(
        "Git LFS could not download a file of \"large\", so the switch stopped part way and you "
        "are still on the branch you were on. Files of \"large\" that were already written are "
        "left in the folder as untracked files, and a switch refuses while they are in the way: "
        "delete them, or run `git clean` in a terminal, and try again. Git said: "))
        << failed.error().text;
    EXPECT_NE(failed.error().text.find("a.bin: smudge filter lfs failed"), std::string::npos);
}

}  // namespace
}  // namespace praxle::git
