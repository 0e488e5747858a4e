#include "praxle/test_support/git_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::test_support {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(IsolatedGitConfig, GitWritesAndReadsOnlyTheTestsOwnConfigurationUntilItEnds) {
    const char* const names[] = {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL",
                                 "GIT_CONFIG_NOSYSTEM"};
    std::optional<std::string> before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = env(names[i]);

    TempDir dir;
    {
        IsolatedGitConfig config(dir.path());
        EXPECT_EQ(env("HOME"), (dir / "home").string());
        EXPECT_EQ(env("XDG_CONFIG_HOME"), (dir / "xdg").string());
        EXPECT_EQ(env("GIT_CONFIG_NOSYSTEM"), "1");
        EXPECT_EQ(read_file(dir / "gitconfig"), "");

        ASSERT_EQ(run_command("git config --global user.name Isolated").status, 0);
        EXPECT_NE(read_file(dir / "gitconfig").find("Isolated"), std::string::npos);
        // Outside any repository, so that only the global file can add anything.
        const CommandOutput listed = run_command("git -C " + shell_quote(dir.path().string()) +
                                                 " config --show-scope --list");
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.out, "global\tuser.name=Isolated\n");
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(env(names[i]), before[i]) << names[i];
}

}  // namespace
}  // namespace praxle::test_support
