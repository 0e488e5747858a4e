#pragma once
// The set-up every Git test shares: a fresh folder, the test's own Git configuration, and no
// proxy variables of the machine running the tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "praxle/git/run.hpp"

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::git::testing {

class GitTest : public ::testing::Test {
  protected:
    GitTest() {
        for (const char* name :
             {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
              "all_proxy", "no_proxy", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS",
              "GIT_DIR", "GIT_WORK_TREE"})
            env.unset(name);
    }

    // The global configuration file of this test.
    std::filesystem::path global_config() const { return dir / "gitconfig"; }
    void set_global(const std::string& key, const std::string& value) {
        test_support::git_in(dir.path(),
                             {"config", "--file", global_config().string(), "--add", key, value});
    }
    void set_local(const std::filesystem::path& repo, const std::string& key,
                   const std::string& value) {
        test_support::git_in(repo, {"config", "--local", "--add", key, value});
    }

    // Puts a `git` first on PATH that records every run before running the real one.
    void record_git_runs() {
        std::optional<std::filesystem::path> real_git = find_git_program();
        ASSERT_TRUE(real_git);
        test_support::write_recording_git(dir / "rec", git_log(), *real_git);
        env.set("PATH", (dir / "rec").string() + ":/usr/bin:/bin");
    }
    std::filesystem::path git_log() const { return dir / "git-runs.log"; }
    // The runs recorded so far, without the fixed leading arguments of run_git; forgotten after.
    std::vector<test_support::RecordedGitRun> take_git_runs() {
        std::vector<test_support::RecordedGitRun> runs = test_support::read_git_records(git_log());
        for (auto& run : runs) {
            if (run.args.size() >= 6 && run.args[1] == "core.quotepath=false")
                run.args.erase(run.args.begin(), run.args.begin() + 6);
        }
        std::filesystem::remove(git_log());
        return runs;
    }
    static GitRunOptions flags(bool hooks, bool network, bool lfs_skip_smudge, bool runs_filters) {
        GitRunOptions options;
        options.hooks = hooks;
        options.network = network;
        options.lfs_skip_smudge = lfs_skip_smudge;
        options.runs_filters = runs_filters;
        return options;
    }
    // Whether a recorded run had the configuration and variables of these run options.
    static bool ran_with(const test_support::RecordedGitRun& run,
                         const std::filesystem::path& folder, const GitRunOptions& options) {
        std::vector<ConfigPair> pairs = run_git_pairs(folder, options);
        auto value = [&](const std::string& name) -> std::optional<std::string> {
            auto found = run.env.find(name);
            if (found == run.env.end())
                return std::nullopt;
            return found->second;
        };
        if (value("GIT_CONFIG_COUNT") != std::to_string(pairs.size()))
            return false;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (value("GIT_CONFIG_KEY_" + std::to_string(i)) != pairs[i].key ||
                value("GIT_CONFIG_VALUE_" + std::to_string(i)) != pairs[i].value)
                return false;
        }
        return value("GIT_ALLOW_PROTOCOL").has_value() == options.network &&
               value("GIT_LFS_SKIP_SMUDGE").has_value() == options.lfs_skip_smudge;
    }

    test_support::TempDir dir{"praxle-git-test"};
    test_support::IsolatedGitConfig config{dir.path()};
    test_support::ScopedEnv env;
};

}  // namespace praxle::git::testing
