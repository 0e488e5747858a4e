#pragma once
// The set-up every Git test shares: a fresh folder, the test's own Git configuration, and no
// proxy variables of the machine running the tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::git::testing {

class GitTest : public ::testing::Test {
  protected:
    GitTest() {
        for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                                 "https_proxy", "all_proxy", "no_proxy", "GIT_SSH",
                                 "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_DIR",
                                 "GIT_WORK_TREE"})
            env.unset(name);
    }

    // The global configuration file of this test.
    std::filesystem::path global_config() const { return dir / "gitconfig"; }
    void set_global(const std::string& key, const std::string& value) {
        test_support::git_in(dir.path(), {"config", "--file", global_config().string(), "--add",
                                          key, value});
    }
    void set_local(const std::filesystem::path& repo, const std::string& key,
                   const std::string& value) {
        test_support::git_in(repo, {"config", "--local", "--add", key, value});
    }

    test_support::TempDir dir{"praxle-git-test"};
    test_support::IsolatedGitConfig config{dir.path()};
    test_support::ScopedEnv env;
};

}  // namespace praxle::git::testing
