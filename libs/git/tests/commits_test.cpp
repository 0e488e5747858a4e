#include "praxle/git/commits.hpp"

#include <algorithm>

#include "git_test_fixture.hpp"
#include "praxle/git/filters.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;

class CommitsTest : public testing::GitTest {
  protected:
    fs::path repo = dir / "repo";
    std::string staged() { return git_in(repo, {"diff", "--cached", "--name-only", "-z"}); }
};

TEST_F(CommitsTest, PathsAreStagedAsExactNames) {
    make_repository(repo);
    for (const char* name : {"*", ":x", "a", "b"})
        write_file(repo / name, "x");
    ASSERT_TRUE(stage_paths(repo, {"*", ":x"}));
    EXPECT_EQ(staged(), std::string("*\0:x\0", 5));

    // One bad path and nothing is staged; git is never started.
    record_git_runs();
    for (std::vector<std::string> paths :
         {std::vector<std::string>{"a", "x/../b"}, {"a", ".."}, {"/abs"}}) {
        auto refused = stage_paths(repo, paths);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), GitError::invalid("invalid path " + paths.back()));
    }
    EXPECT_EQ(stage_paths(repo, {}).error(), GitError::invalid("no files given"));
    EXPECT_EQ(commit_paths(repo, "m", {}, {}).error(), GitError::invalid("no files given"));
    EXPECT_TRUE(take_git_runs().empty());
}

TEST_F(CommitsTest, MessagesReachGitUnchangedAndBlankOnesNever) {
    make_repository(repo);
    set_local(repo, "commit.cleanup", "verbatim");
    write_file(repo / "a", "x");
    ASSERT_TRUE(stage_paths(repo, {"a"}));

    record_git_runs();
    for (const char* blank : {"", "  \n\t\n"}) {
        auto refused = create_commit(repo, blank, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), GitError::invalid("write a commit message"));
    }
    EXPECT_TRUE(take_git_runs().empty());

    std::string message = "\n\nAdd a\n\nbody line\n\n";
    auto entry = create_commit(repo, message, {});
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ(entry->subject, "Add a");
    EXPECT_EQ(git_in(repo, {"log", "-1", "--format=%B%x00"}), message + std::string("\0\n", 2));
    EXPECT_EQ(entry->hash, git_in(repo, {"rev-parse", "HEAD"}).substr(0, 40));

    // Hooks, filters and the stop flag for the commit; filters for staging.
    auto runs = take_git_runs();
    auto commit = std::find_if(runs.begin(), runs.end(), [](const auto& run) {
        return run.args.size() > 1 && run.args[1] == "commit";
    });
    ASSERT_NE(commit, runs.end());
    EXPECT_EQ(commit->args,
              (std::vector<std::string>{"--literal-pathspecs", "commit", "--quiet", "--file=-"}));
    EXPECT_TRUE(ran_with(*commit, repo, flags(true, false, false, true)));
    write_file(repo / "b", "x");
    ASSERT_TRUE(stage_paths(repo, {"b"}));
    runs = take_git_runs();
    auto add = std::find_if(runs.begin(), runs.end(), [](const auto& run) {
        return run.args.size() > 1 && run.args[1] == "add";
    });
    ASSERT_NE(add, runs.end());
    EXPECT_EQ(add->args, (std::vector<std::string>{"--literal-pathspecs", "add", "--", "b"}));
    EXPECT_TRUE(ran_with(*add, repo, flags(false, false, false, true)));

    StopFlag stop = new_stop_flag();
    stop->store(true);
    auto stopped = commit_paths(repo, "b", {"b"}, stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), GitError::failed("git commit was stopped"));
}

TEST_F(CommitsTest, FailedCommitsKeepWhatWasStaged) {
    make_repository(repo);
    auto nothing = create_commit(repo, "m", {});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, GitErrorKind::Failed);
    EXPECT_EQ(nothing.error().text.find("hint:"), std::string::npos);
    EXPECT_NE(nothing.error().text.find("nothing to commit"), std::string::npos)
        << nothing.error().text;

    write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\necho 'no, not today' >&2\nexit 1\n");
    fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
    write_file(repo / "a", "x");
    ASSERT_TRUE(stage_paths(repo, {"a"}));
    auto rejected = commit_paths(repo, "m", {"a"});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), GitError::failed("no, not today"));
    EXPECT_EQ(staged(), std::string("a\0", 2));
}

TEST_F(CommitsTest, TheRepositorysOwnFilterIsNamedInTheRefusal) {
    make_repository(repo, {{".gitattributes", "*.bin filter=crypt\n"}});
    set_local(repo, "filter.crypt.clean", "cat");
    write_file(repo / "secrets/a.bin", "x");
    auto refused = stage_paths(repo, {"secrets/a.bin"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              GitError::invalid("secrets/a.bin goes through the filter \"crypt\" this "
                                "repository's own Git config sets up, which Praxle doesn't run; "
                                "nothing was changed. Stage, commit and switch branches in this "
                                "repository from a terminal"));
    EXPECT_EQ(staged(), "");

    // The user's own filter of that name is not the repository's: git's text stays.
    set_global("filter.crypt.clean", "false");
    set_global("filter.crypt.required", "true");
    auto failed = stage_paths(repo, {"secrets/a.bin"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              GitError::failed("error: external filter 'false' failed 1 error: external filter "
                               "'false' failed fatal: secrets/a.bin: clean filter 'crypt' failed"));
}

TEST_F(CommitsTest, FilterFailureTexts) {
    make_repository(repo);
    set_local(repo, "filter.crypt.smudge", "cat");
    set_local(repo, "filter.second.clean", "cat");
    struct Case {
        const char* text;
        std::optional<std::string> path;  // none: unchanged
        const char* filter = "crypt";
    } cases[] = {
        {"error: x\nfatal: secrets/a.bin: smudge filter crypt failed", "secrets/a.bin"},
        {"fatal: a: smudge filter 'crypt' failed", std::nullopt},
        {"  some file.bin : clean filter 'crypt' failed", "some file.bin"},
        {"fatal: one fatal: two.bin: clean filter 'second' failed", "two.bin", "second"},
        {"fatal: a.bin: clean filter 'third' failed", std::nullopt},
    };
    for (const Case& c : cases) {
        GitError explained = explain_filter_failure(repo, GitError::failed(c.text));
        if (c.path)
            EXPECT_EQ(explained, GitError::invalid(filter_refusal_text(*c.path, c.filter)))
                << c.text;
        else
            EXPECT_EQ(explained, GitError::failed(c.text)) << c.text;
    }
    // Only Failed errors are looked at.
    GitError invalid = GitError::invalid("fatal: a: clean filter 'second' failed");
    EXPECT_EQ(explain_filter_failure(repo, invalid), invalid);
}

}  // namespace
}  // namespace praxle::git
