#include "praxle/test_support/programs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::test_support {
namespace {

TEST(RunCommand, CollectsOutputAndStatusAndQuotedWordsArriveWhole) {
    const std::string word = "it's $HOME `id` \"x\" \\";
    const CommandOutput echoed = run_command("printf %s " + shell_quote(word));
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.out, word);
    EXPECT_EQ(run_command("printf partial; exit 3").status, 3);
    EXPECT_EQ(run_command("kill -9 $$").status, -1);
}

TEST(RunProgram, WaitsForTheProgram) {
    TempDir dir;
    run_program({"sh", "-c", "echo discarded; : > " + shell_quote((dir / "done").string())});
    EXPECT_TRUE(std::filesystem::exists(dir / "done"));
}

TEST(StartProgram, ThePipeCarriesTheChosenDescriptorAndReadLineFindsThePrefix) {
    const struct {
        int fd;
        std::vector<std::string> env;
        std::string script;
    } cases[] = {
        {3, {}, "echo noise; echo 'first' >&3; echo 'ready at 42' >&3; echo 'ready again' >&3"},
        {2, {"WORD=42"}, "echo noise; echo first >&2; echo \"ready at $WORD\" >&2"},
    };
    for (const auto& c : cases) {
        int fd = -1;
        const pid_t pid = start_program({"sh", "-c", c.script}, c.env, c.fd, fd);
        ASSERT_GT(pid, 0);
        std::string seen;
        EXPECT_EQ(read_line(fd, "ready ", &seen), "ready at 42") << c.fd;
        EXPECT_EQ(seen, "first\nready at 42\n") << c.fd;
        EXPECT_EQ(read_line(fd, "missing"), "") << c.fd;
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
}  // namespace praxle::test_support
