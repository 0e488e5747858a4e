// The Git attribute check against real git in temporary repositories, with a recording git
// wrapper first on PATH counting the runs.

#include "praxle/agent/git_attributes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Words = std::vector<std::string>;

TEST(GitShowsFileContents, Programs) {
    struct Case {
        std::string program;
        Words args;
        bool shows;
    };
    const Case cases[] = {
        {"git", {"log"}, true},
        {"git", {"diff", "--cached"}, true},
        {"git", {"show", "HEAD"}, true},
        {"git", {"status", "--short"}, true},
        {"git", {"status"}, false},
        {"git", {"commit"}, false},
        {"git", {}, false},
        {"git.exe", {}, false},
        {"GIT.EXE", {"log"}, true},
        {"/usr/bin/git", {"diff"}, true},
        {"C:\\Git\\cmd\\Git.Exe", {"show"}, true},
        {"git.", {"log"}, true},
        {"gitk", {"log"}, false},
        {".git", {"log"}, false},
        {"git", {"-C", "x", "log"}, false},
        {"git", {"Log"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(git_shows_file_contents(c.program, c.args), c.shows) << c.program;
}

class SecretDiffsTest : public ::testing::Test {
  public:
    SecretDiffsTest() : config_(base_.path()) {
        fs::create_directories(root());
        const char* path = std::getenv("PATH");
        real_path_ = path ? path : "";
        for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
            if (fs::exists(fs::path(folder) / "git")) {
                real_git_ = fs::path(folder) / "git";
                break;
            }
        }
        write_recording_git(base_ / "bin", log(), real_git_);
        env_.set("PATH", (base_ / "bin").native() + ":" + real_path_);
    }

    fs::path root() const { return base_ / "proj"; }
    fs::path log() const { return base_ / "git.log"; }
    // The Git commands run through the runner, in order, after its fixed leading arguments; the
    // runner's own reads of configuration and of the index are left out.
    std::vector<Words> commands() const {
        std::vector<Words> out;
        if (!fs::exists(log()))
            return out;
        for (const RecordedGitRun& run : read_git_records(log())) {
            const auto pager = std::find(run.args.begin(), run.args.end(), "core.pager=cat");
            if (pager != run.args.end())
                out.emplace_back(pager + 1, run.args.end());
        }
        return out;
    }
    std::size_t runs() const { return commands().size(); }
    void forget_runs() const { fs::remove(log()); }

    void repository(const std::map<std::string, std::string>& files) const {
        make_repository(root(), files);
        forget_runs();
    }

    TempDir base_{"praxle-secret-diffs"};
    IsolatedGitConfig config_;
    ScopedEnv env_;
    std::string real_path_;
    fs::path real_git_;
};

TEST_F(SecretDiffsTest, NotARepositoryIsOneRun) {
    EXPECT_FALSE(secret_diffs_may_show(root(), root()));
    EXPECT_EQ(runs(), 1u);
}

TEST_F(SecretDiffsTest, CleanRepositoryChecksTheSamplesAtTheRoot) {
    repository({{"README", "hi\n"}, {"src/main.c", "int x;\n"}});
    EXPECT_FALSE(secret_diffs_may_show(root(), root()));
    const auto runs = commands();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], (Words{"rev-parse", "--show-toplevel", "--show-prefix"}));
    EXPECT_EQ(runs[1].size(), 53u);  // ls-files -z -- and the 50 pathspecs
    EXPECT_EQ(runs[2], (Words{"ls-files", "-z", "--", ":(glob,icase)**/.gitattributes"}));
    EXPECT_EQ(runs[3], (Words{"check-attr", "--stdin", "-z", "diff"}));
}

TEST_F(SecretDiffsTest, AttributesThatTurnDiffsBackOn) {
    repository({{"README", "hi\n"}, {"docs/.gitattributes", "*.pem diff\n"}});
    EXPECT_TRUE(secret_diffs_may_show(root(), root()));

    TempDir other("praxle-secret-diffs-driver");
    make_repository(other.path(), {{".gitattributes", "*.env diff=foo\n"}});
    EXPECT_TRUE(secret_diffs_may_show(other.path(), other.path()));
}

TEST_F(SecretDiffsTest, TrackedSecretsAreCandidatesAndTemplatesAreNot) {
    // Only the tracked file itself matches the rule; no sample path does.
    repository({{".gitattributes", "a/b/.env.example diff\n"}, {"a/b/.env.example", "X=\n"}});
    EXPECT_FALSE(secret_diffs_may_show(root(), root()));

    TempDir other("praxle-secret-diffs-tracked");
    make_repository(other.path(), {{".gitattributes", "a/b/.env diff\n"}, {"a/b/.env", "X=1\n"}});
    EXPECT_TRUE(secret_diffs_may_show(other.path(), other.path()));
}

TEST_F(SecretDiffsTest, FromASubfolderTheRootIsChecked) {
    repository({{"README", "hi\n"}, {"src/main.c", "int x;\n"}});
    EXPECT_FALSE(secret_diffs_may_show(root(), root() / "src"));
    const auto runs = commands();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0], (Words{"rev-parse", "--show-toplevel"}));
}

TEST_F(SecretDiffsTest, ANestedRepositoryIsCheckedItself) {
    repository({{"README", "hi\n"}});
    make_repository(root() / "vendor/lib", {{".gitattributes", "*.key diff\n"}});
    EXPECT_FALSE(secret_diffs_may_show(root(), root()));
    EXPECT_TRUE(secret_diffs_may_show(root(), root() / "vendor/lib"));
    fs::create_directories(root() / "vendor/lib/src");
    EXPECT_TRUE(secret_diffs_may_show(root(), root() / "vendor/lib/src"));
}

TEST_F(SecretDiffsTest, NoGitOrASlowGitCannotRuleItOut) {
    repository({{"README", "hi\n"}});
    {
        ScopedEnv no_git;
        fs::create_directories(base_ / "empty");
        no_git.set("PATH", (base_ / "empty").native());
        EXPECT_TRUE(secret_diffs_may_show(root(), root()));
    }
    // A git that answers everything but the attribute query at once.
    const fs::path slow = base_ / "slow";
    write_file(slow / "git",
               "#!/bin/sh\ncase \" $* \" in *\" check-attr \"*) sleep 5;; esac\nexec " +
                   real_git_.native() + " \"$@\"\n");
    fs::permissions(slow / "git", fs::perms::owner_all);
    ScopedEnv slow_git;
    slow_git.set("PATH", slow.native() + ":" + real_path_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(secret_diffs_may_show(root(), root(), std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace praxle::agent
