// The repository configuration scan is read once and reused until a configuration file git reads
// changes: counted with the recording git wrapper, and every way of changing a file is seen by
// the next run.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "git_test_fixture.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/safety.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;

class ConfigReuseTest : public testing::GitTest {
  protected:
    ConfigReuseTest() {
        make_repository(repo, {{"a.txt", "text\n"}, {".gitattributes", "*.txt filter=x\n"}});
    }

    // The subcommand of each recorded run, "config" for the scan ("git -C <repo> config …").
    std::vector<std::string> subcommands() {
        std::vector<std::string> subs;
        for (const auto& run : take_git_runs()) {
            std::size_t at = !run.args.empty() && run.args[0] == "-C" ? 2 : 0;
            subs.push_back(run.args.size() > at ? run.args[at] : "");
        }
        return subs;
    }

    // What the runner states for the repository's filter: the key with an empty value when the
    // repository's own filter.x.clean is seen, nothing when none is set.
    bool filter_neutralised() {
        std::vector<ConfigPair> pairs = run_git_pairs(repo, GitRunOptions{});
        return std::find(pairs.begin(), pairs.end(), ConfigPair{"filter.x.clean", ""}) !=
               pairs.end();
    }

    // A hostile clean filter that leaves a marker when git runs it.
    std::string hostile_filter() const {
        return "[filter \"x\"]\n\tclean = touch '" + marker().string() + "'; cat\n";
    }
    fs::path marker() const { return dir / "filter-ran"; }
    // git hash-object passes the file through the clean filter.
    void hash_through_runner() {
        auto hashed = run_git(repo, {.args = {"hash-object", "a.txt"}});
        ASSERT_TRUE(hashed) << hashed.error().display();
    }

    static void append(const fs::path& file, const std::string& text) {
        std::ofstream out(file, std::ios::app);
        out << text;
    }
    // Gives `file` back the times it had, so that only its change time and size tell.
    static void restore_times(const fs::path& file, const struct stat& before) {
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    fs::path repo = dir / "repo";
};

TEST_F(ConfigReuseTest, UnchangedConfigurationIsNotListedAgain) {
    record_git_runs();
    ASSERT_TRUE(open_repository(repo));
    ASSERT_TRUE(read_log(repo, 50));
    take_git_runs();

    // The log of the Git page: the log, nothing else.
    auto root = open_repository(repo);
    ASSERT_TRUE(root);
    auto log = read_log(root->top_level, 50);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), 1u);
    EXPECT_EQ(subcommands(), std::vector<std::string>{"log"});

    // Network runs list the repository's HTTP keys once too.
    GitRunOptions network;
    network.network = true;
    ASSERT_TRUE(run_git(repo, {.args = {"rev-parse", "HEAD"}, .options = network}));
    take_git_runs();
    ASSERT_TRUE(run_git(repo, {.args = {"rev-parse", "HEAD"}, .options = network}));
    EXPECT_EQ(subcommands(), std::vector<std::string>{"rev-parse"});
}

TEST_F(ConfigReuseTest, AChangedConfigurationIsSeenByTheNextRun) {
    const fs::path config_file = repo / ".git" / "config";
    struct Change {
        std::string what;
        std::function<void()> make;
        std::function<void()> undo;
    };
    const std::string saved_config = test_support::read_file(config_file);
    const std::vector<Change> changes{
        {"git config (a new file renamed over the old)",
         [&] { set_local(repo, "filter.x.clean", "touch '" + marker().string() + "'; cat"); },
         [&] {
             git_in(repo, {"config", "--unset-all", "filter.x.clean"});
         }},
        {"appended in place, times given back",
         [&] {
             struct stat before {};
             ASSERT_EQ(::stat(config_file.c_str(), &before), 0);
             append(config_file, hostile_filter());
             restore_times(config_file, before);
         },
         [&] { write_file(config_file, saved_config); }},
        {"through a file the configuration includes, changed after the first run",
         [&] { append(repo / ".git" / "extra.inc", hostile_filter()); },
         [&] { write_file(repo / ".git" / "extra.inc", ""); }},
        {"config.worktree, once the repository reads it",
         [&] {
             git_in(repo, {"config", "extensions.worktreeConfig", "true"});
             take_git_runs();
             EXPECT_FALSE(filter_neutralised());
             git_in(repo, {"config", "--worktree", "filter.x.clean", "evil"});
         },
         [&] {
             write_file(config_file, saved_config);
             fs::remove(repo / ".git" / "config.worktree");
         }},
    };
    record_git_runs();
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        if (change.what.starts_with("through")) {
            write_file(repo / ".git" / "extra.inc", "");
            git_in(repo, {"config", "include.path", "extra.inc"});
        }
        EXPECT_FALSE(filter_neutralised());
        hash_through_runner();
        change.make();
        EXPECT_TRUE(filter_neutralised());
        hash_through_runner();
        EXPECT_FALSE(fs::exists(marker()));
        change.undo();
        EXPECT_FALSE(filter_neutralised());
    }
    // The hostile filter really runs when nothing neutralises it.
    append(config_file, hostile_filter());
    git_in(repo, {"hash-object", "a.txt"});
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(ConfigReuseTest, TheUsersAndTheEnvironmentsConfigurationCount) {
    record_git_runs();
    set_local(repo, "filter.x.clean", "evil");
    ASSERT_TRUE(filter_neutralised());
    // The user's own filter of the same key is what the next run states.
    set_global("filter.x.clean", "user-clean");
    std::vector<ConfigPair> pairs = run_git_pairs(repo, GitRunOptions{});
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), ConfigPair{"filter.x.clean", "user-clean"}),
              pairs.end());
    // Another global file named by the environment.
    write_file(dir / "other-gitconfig", "");
    env.set("GIT_CONFIG_GLOBAL", (dir / "other-gitconfig").string());
    EXPECT_TRUE(filter_neutralised());
}

TEST_F(ConfigReuseTest, AWorkTreeNamedAfterAnOpenCountsForTheNext) {
    ASSERT_TRUE(open_repository(repo));
    ASSERT_TRUE(open_repository(repo));
    EXPECT_EQ(find_pinned_work_tree(repo), std::nullopt);
    EXPECT_EQ(find_pinned_work_tree(repo), std::nullopt);
    fs::create_directories(dir / "elsewhere");
    append(repo / ".git" / "config", "[core]\n\tworktree = " + (dir / "elsewhere").string() + "\n");
    auto moved = open_repository(repo);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, GitErrorKind::Invalid) << moved.error().display();
    EXPECT_EQ(find_pinned_work_tree(repo), repo);
}

}  // namespace
}  // namespace praxle::git
