#include "praxle/git/repository.hpp"

#include <algorithm>

#include "git_test_fixture.hpp"
#include "praxle/git/branches.hpp"
#include "praxle/git/filters.hpp"
#include "praxle/test_support/programs.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;
using namespace std::string_literals;

class RepositoryTest : public testing::GitTest {
  protected:
    fs::path repo = dir / "repo";

    GitStatus status_of(const fs::path& folder) {
        auto root = open_repository(folder);
        EXPECT_TRUE(root) << root.error().display();
        auto status = read_status(*root);
        EXPECT_TRUE(status) << status.error().display();
        return status ? *status : GitStatus{};
    }
    const StatusEntry* entry(const GitStatus& status, std::string_view path) {
        auto found = std::find_if(status.files.begin(), status.files.end(),
                                  [&](const StatusEntry& e) { return e.path == path; });
        return found == status.files.end() ? nullptr : &*found;
    }
};

TEST(StatusParser, RecordsAndHeaders) {
    std::string out =
        "# branch.oid 0123\0# branch.head main\0# branch.upstream origin/main\0"
        "# branch.ab -2 +3\0"
        "1 .M N... 100644 100644 100644 aaa bbb a file with spaces.txt\0"
        "2 R. N... 100644 100644 100644 aaa bbb R100 new name.txt\0old name.txt\0"
        "u UU N... 100644 100644 100644 100644 h1 h2 h3 both changed.txt\0"
        "u AA N... 000000 100644 100644 100644 h1 h2 h3 added twice\0"
        "1 .M N... 100644 100644 100644 aaa short\0"
        "! ignored.o\0"
        "? \0"
        "? new file\0"
        "2 RM N... 100644 100644 100644 aaa bbb R50 last moved\0\0\0"s;
    GitStatus status = parse_status(out);
    EXPECT_EQ(status.branch, "main");
    EXPECT_EQ(status.upstream, "origin/main");
    EXPECT_EQ(status.ahead, 3u);
    EXPECT_EQ(status.behind, 2u);
    EXPECT_FALSE(status.is_repo);  // read_status sets it

    using K = ChangeKind;
    std::vector<StatusEntry> expected{
        {"a file with spaces.txt", std::nullopt, std::nullopt, K::modified, false, false, {}},
        {"new name.txt", "old name.txt", K::renamed, std::nullopt, false, false, {}},
        {"both changed.txt", std::nullopt, std::nullopt, std::nullopt, false, true, {}},
        {"added twice", std::nullopt, K::added, K::added, false, true, {}},
        {"", std::nullopt, std::nullopt, std::nullopt, true, false, {}},
        {"new file", std::nullopt, std::nullopt, std::nullopt, true, false, {}},
        {"last moved", std::nullopt, K::renamed, K::modified, false, false, {}},
    };
    EXPECT_EQ(status.files, expected);
}

TEST(StatusParser, AheadBehindTokens) {
    struct Case {
        std::string value;
        std::uint32_t ahead, behind;
    } cases[] = {
        {"+1 -0", 1, 0},    {"-4 +7", 7, 4},
        {"+x -1", 0, 1},    {"+4294967295 -4294967296", 4294967295u, 0},
        {"++5  -+6", 5, 6}, {"+ -", 0, 0},
        {"7 +2", 2, 0},
    };
    for (const Case& c : cases) {
        GitStatus status = parse_status("# branch.ab " + c.value + "\0"s);
        EXPECT_EQ(status.ahead, c.ahead) << c.value;
        EXPECT_EQ(status.behind, c.behind) << c.value;
    }
    // "(detached)" sets nothing; a later header replaces an earlier one.
    GitStatus detached = parse_status("# branch.head x\0# branch.head (detached)\0"s);
    EXPECT_EQ(detached.branch, "x");
    EXPECT_EQ(parse_status("# branch.head\0"s).branch, "");
}

TEST(GitText, SplitFieldsAndTruncateDiff) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_fields(""), V{});
    EXPECT_EQ(split_fields("a\r\nb\r\n"), (V{"a", "b"}));
    EXPECT_EQ(split_fields("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(split_fields("a\r"), V{"a\r"});
    EXPECT_EQ(output_to_string("ok\xff"), "ok\xEF\xBF\xBD");

    std::string exact(kDiffLimitBytes, 'a');
    EXPECT_EQ(truncate_diff(exact), exact);
    std::string cut = truncate_diff(exact + "b");
    EXPECT_EQ(cut, exact + std::string(kDiffTruncatedMarker));
    EXPECT_EQ(kDiffTruncatedMarker.size(), 24u);
    // A three-byte character across the limit is left out whole.
    std::string wide = std::string(kDiffLimitBytes - 1, 'a') + "\u2026tail";
    EXPECT_EQ(truncate_diff(wide),
              std::string(kDiffLimitBytes - 1, 'a') + std::string(kDiffTruncatedMarker));
    EXPECT_LE(truncate_diff(std::string(3 * kDiffLimitBytes, 'x')).size(), 1'048'600u);
}

TEST(GitText, LogLines) {
    EXPECT_EQ(parse_log_line("h\0s\0\0a\0d\0extra"s), (LogEntry{"h", "s", "", "a", "d"}));
    EXPECT_EQ(parse_log_line("h\0s\0x\0a\0"s), (LogEntry{"h", "s", "x", "a", ""}));
    EXPECT_FALSE(parse_log_line("h\0s\0x\0a"s));
}

TEST_F(RepositoryTest, OpenRepositoryWantsTheTopLevelOfAWorkTree) {
    make_repository(repo);
    auto root = open_repository(repo);
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(root->top_level, repo);
    EXPECT_EQ(root->prefix, "");

    fs::create_directories(repo / "sub");
    auto nested = open_repository(repo / "sub");
    ASSERT_FALSE(nested);
    EXPECT_EQ(
        nested.error(),
        GitError::invalid("this folder's Git config points at another folder, " + repo.string()));

    // Through a link the folder is the same one.
    fs::create_directory_symlink(repo, dir / "link");
    EXPECT_TRUE(open_repository(dir / "link"));

    fs::create_directories(dir / "plain");
    git_in(dir.path(), {"init", "-q", "--bare", "bare.git"});
    for (const fs::path& folder : {dir / "plain", dir / "bare.git"}) {
        auto none = open_repository(folder);
        ASSERT_FALSE(none) << folder;
        EXPECT_EQ(none.error().kind, GitErrorKind::NotRepo) << none.error().display();
    }
}

TEST_F(RepositoryTest, StatusOfRealChanges) {
    make_repository(repo, {{"old.txt", "moved content\n"}, {"keep.txt", "1\n"}});
    git_in(repo, {"mv", "old.txt", "new.txt"});
    write_file(repo / "keep.txt", "2\n");
    write_file(repo / "d\u00e9j\u00e0 vu.txt", "x");
    write_file(repo / "dir/with space.txt", "x");

    GitStatus status = status_of(repo);
    EXPECT_TRUE(status.is_repo);
    EXPECT_EQ(status.branch, "main");
    EXPECT_EQ(status.upstream, std::nullopt);
    const StatusEntry* moved = entry(status, "new.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->orig_path, "old.txt");
    EXPECT_EQ(moved->staged, ChangeKind::renamed);
    EXPECT_EQ(moved->unstaged, std::nullopt);
    EXPECT_FALSE(entry(status, "old.txt"));
    ASSERT_TRUE(entry(status, "keep.txt"));
    EXPECT_EQ(entry(status, "keep.txt")->unstaged, ChangeKind::modified);
    ASSERT_TRUE(entry(status, "d\u00e9j\u00e0 vu.txt"));
    EXPECT_TRUE(entry(status, "d\u00e9j\u00e0 vu.txt")->untracked);
    EXPECT_TRUE(entry(status, "dir/with space.txt"));
}

TEST_F(RepositoryTest, ConflictsFromARealMerge) {
    make_repository(repo, {{"both.txt", "base\n"}});
    git_in(repo, {"switch", "-q", "-c", "other"});
    write_file(repo / "both.txt", "other\n");
    write_file(repo / "new.txt", "other\n");
    git_in(repo, {"add", "-A"});
    git_in(repo, {"commit", "-q", "-m", "other"});
    git_in(repo, {"switch", "-q", "main"});
    write_file(repo / "both.txt", "main\n");
    write_file(repo / "new.txt", "main\n");
    git_in(repo, {"add", "-A"});
    git_in(repo, {"commit", "-q", "-m", "main"});
    test_support::run_command("git -C " + test_support::shell_quote(repo.string()) +
                              " merge -q other >/dev/null 2>&1");

    GitStatus status = status_of(repo);
    const StatusEntry* uu = entry(status, "both.txt");
    const StatusEntry* aa = entry(status, "new.txt");
    ASSERT_TRUE(uu && aa);
    EXPECT_TRUE(uu->conflicted);
    EXPECT_EQ(uu->staged, std::nullopt);
    EXPECT_EQ(uu->unstaged, std::nullopt);
    EXPECT_TRUE(aa->conflicted);
    EXPECT_EQ(aa->staged, ChangeKind::added);
    EXPECT_EQ(aa->unstaged, ChangeKind::added);
}

TEST_F(RepositoryTest, BranchOfDetachedUnbornAndTrackingHeads) {
    make_repository(repo);
    git_in(repo, {"switch", "-q", "--detach", "HEAD"});
    EXPECT_EQ(status_of(repo).branch, std::nullopt);

    fs::path empty = dir / "empty";
    fs::create_directories(empty);
    git_in(empty, {"init", "-q", "-b", "trunk"});
    GitStatus unborn = status_of(empty);
    EXPECT_EQ(unborn.branch, "trunk");
    EXPECT_TRUE(unborn.files.empty());

    // A local bare origin gives the upstream and the counts.
    git_in(dir.path(), {"clone", "-q", "--bare", repo.string(), "origin.git"});
    fs::path clone = dir / "clone";
    git_in(dir.path(), {"clone", "-q", "-b", "main", (dir / "origin.git").string(), "clone"});
    git_in(clone, {"config", "user.name", "T"});
    git_in(clone, {"config", "user.email", "t@example.com"});
    git_in(clone, {"commit", "-q", "--allow-empty", "-m", "ahead"});
    GitStatus tracking = status_of(clone);
    EXPECT_EQ(tracking.branch, "main");
    EXPECT_EQ(tracking.upstream, "origin/main");
    EXPECT_EQ(tracking.ahead, 1u);
    EXPECT_EQ(tracking.behind, 0u);
}

TEST_F(RepositoryTest, FilterNotesComeFromTheRepositorysOwnFilters) {
    make_repository(repo, {{".gitattributes", "*.bin filter=crypt\n*.lfs filter=lfs\n"},
                           {"a.bin", "x"},
                           {"a.txt", "x"}});
    set_local(repo, "filter.crypt.clean", "cat");
    set_global("filter.lfs.smudge", "git-lfs smudge %f");
    set_local(repo, "filter.lfs.smudge", "cat");
    write_file(repo / "a.bin", "changed");
    write_file(repo / "b.lfs", "x");
    write_file(repo / "a.txt", "changed");

    GitStatus status = status_of(repo);
    ASSERT_TRUE(entry(status, "a.bin"));
    EXPECT_EQ(entry(status, "a.bin")->protection,
              "it goes through the filter \"crypt\" this repository's own Git config sets up, "
              "which Praxle doesn't run, so it may show as changed when it isn't; stage and "
              "commit it from a terminal");
    ASSERT_TRUE(entry(status, "b.lfs"));
    EXPECT_EQ(entry(status, "b.lfs")->protection, std::nullopt);
    EXPECT_EQ(entry(status, "a.txt")->protection, std::nullopt);
}

TEST_F(RepositoryTest, StatusOverTheCapIsRefusedWhole) {
    fs::path bin = dir / "fakebin";
    write_file(bin / "git",
               "#!/bin/sh\nshift 6\ncase \"$1\" in\n"
               "rev-parse) echo \"$PWD\";;\n"
               "status) head -c 5000000 /dev/zero | tr '\\0' 'a';;\n"
               "check-attr|ls-files) head -c 5000000 /dev/zero;;\n"
               "esac\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    fs::create_directories(repo);
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    auto status = read_status(RepoRoot{repo, ""});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), GitError::output_too_large("status"));
    EXPECT_EQ(status.error().display(),
              "git status output is too large; ignore or clean up large untracked folders");
    EXPECT_EQ(check_filter_attr(repo, {"a"}, {"x"}).error(),
              GitError::output_too_large("check-attr"));
    EXPECT_EQ(list_tracked_files(repo, {}).error(), GitError::output_too_large("ls-files"));
}

TEST_F(RepositoryTest, LogLimitsAndEmptyHistory) {
    make_repository(repo);
    git_in(repo, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
    record_git_runs();
    auto one = read_log(repo, 0);
    ASSERT_TRUE(one) << one.error().display();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().subject, "");
    EXPECT_EQ(one->front().author, "Test");
    EXPECT_EQ(one->front().hash.size(), 40u);
    EXPECT_TRUE(one->front().hash.starts_with(one->front().short_hash));
    EXPECT_EQ(one->front().date.size(), 25u);  // 2026-12-17T08:00:00+00:00
    auto all = read_log(repo, 1000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(all->back().subject, "first");
    std::vector<std::string> counts;
    for (const auto& run : take_git_runs()) {
        if (!run.args.empty() && run.args[0] == "log")
            counts.push_back(run.args.at(1));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"--max-count=1", "--max-count=500"}));

    fs::path empty = dir / "empty";
    fs::create_directories(empty);
    git_in(empty, {"init", "-q"});
    auto none = read_log(empty, 20);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_TRUE(none->empty());
}

TEST_F(RepositoryTest, ReadsRunWithDefaultOptionsAndSkipTheConfigScanWhenNothingNeedsIt) {
    make_repository(repo, {{"a.txt", "x"}});
    write_file(repo / "a.txt", "changed");
    record_git_runs();
    // No filter, hook, diff, merge or include section: no git run to look for filters.
    EXPECT_TRUE(repository_filter_names(repo).empty());
    EXPECT_TRUE(take_git_runs().empty());

    ASSERT_TRUE(read_status(RepoRoot{repo, ""}));
    ASSERT_TRUE(read_log(repo, 5));
    ASSERT_TRUE(list_tracked_files(repo, {}));
    ASSERT_TRUE(check_filter_attr(repo, {"a.txt"}, {"crypt"}));
    ASSERT_TRUE(list_branches(repo));
    ASSERT_TRUE(create_branch(repo, "kept"));
    ASSERT_TRUE(switch_new_branch(repo, "made"));
    std::vector<std::string> subcommands;
    std::vector<test_support::RecordedGitRun> runs = take_git_runs();
    for (const auto& run : runs) {
        ASSERT_FALSE(run.args.empty());
        // The runner's own configuration reads ("git -C … config") are not run_git's runs.
        if (run.args[0] == "-C")
            continue;
        std::string sub = run.args[0] == "--literal-pathspecs" ? run.args.at(1) : run.args[0];
        EXPECT_TRUE(ran_with(run, repo, GitRunOptions{})) << sub;
        subcommands.push_back(sub);
    }
    for (const char* sub :
         {"status", "log", "ls-files", "check-attr", "for-each-ref", "branch", "switch"})
        EXPECT_NE(std::find(subcommands.begin(), subcommands.end(), sub), subcommands.end()) << sub;

    // A diff section is a reason to look.
    set_local(repo, "diff.x.textconv", "cat");
    take_git_runs();
    EXPECT_TRUE(repository_filter_names(repo).empty());
    runs = take_git_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(std::find(runs[0].args.begin(), runs[0].args.end(), "^filter\\."),
              runs[0].args.end());
}

TEST_F(RepositoryTest, TrackedFilesAndFilterAttributes) {
    make_repository(repo, {{".gitattributes", "*.bin filter=crypt\n*.raw filter=other\n"},
                           {"a b.bin", "x"},
                           {"c.raw", "x"},
                           {"d.txt", "x"}});
    auto files = list_tracked_files(repo, {});
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<std::string>{".gitattributes", "a b.bin", "c.raw", "d.txt"}));
    auto some = list_tracked_files(repo, {"*.bin"});
    ASSERT_TRUE(some);
    EXPECT_EQ(*some, std::vector<std::string>{"a b.bin"});

    auto matches = check_filter_attr(repo, {"d.txt", "a b.bin", "c.raw", "x/y.bin"}, {"crypt"});
    ASSERT_TRUE(matches) << matches.error().display();
    EXPECT_EQ(*matches, (std::vector<FilterMatch>{{"a b.bin", "crypt"}, {"x/y.bin", "crypt"}}));

    // No paths: git is not even looked for.
    env.set("PATH", (dir / "nowhere").string());
    auto none = check_filter_attr(repo, {}, {"crypt"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace praxle::git
