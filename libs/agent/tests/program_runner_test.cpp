// run_program and the run_command tool around it: environment, output tails, time limits, stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/program_runner.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Gone or a zombie, waiting up to 5 seconds for the kill to land.
bool process_gone(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::string stat = test_support::read_file("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z"))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Runner : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = fs::canonical(dir.path());
    StopFlag stop = new_stop_flag();

    Expected<ToolOutcome, ToolError> run(std::string_view args_json) {
        ToolContext context;
        context.root = root;
        context.confine_commands = false;
        ToolServices services;
        auto planned = plan_tool_call(services, context, "run_command", args_json, Access::Agent,
                                      Approval::Manual);
        if (!planned)
            return unexpected(planned.error());
        return execute_tool_call(services, context, *planned, stop);
    }
    void script(std::string_view name, std::string_view body) {
        write_file(root / name, "#!/bin/sh\n" + std::string(body));
        fs::permissions(root / name, fs::perms::owner_all);
    }
};

TEST_F(Runner, TheEnvironmentIsClearedAndCarriesTheGitSafetyPairs) {
    auto run = run_program("env", {}, root, std::chrono::seconds(10), stop);
    ASSERT_TRUE(run) << run.error().message;
    const std::string& env = run->stdout;
    for (std::string_view line : {"TERM=dumb\n", "NO_COLOR=1\n", "GIT_TERMINAL_PROMPT=0\n",
                                  "GIT_NO_LAZY_FETCH=1\n", "GIT_OPTIONAL_LOCKS=0\n"})
        EXPECT_NE(env.find(line), std::string::npos) << line;
    EXPECT_TRUE(env.starts_with("PATH=/")) << env;
    EXPECT_NE(env.find("GIT_CONFIG_COUNT="), std::string::npos);
    EXPECT_NE(env.find("GIT_CONFIG_KEY_0="), std::string::npos);
    EXPECT_EQ(env.find("PWD="), std::string::npos);
    EXPECT_EQ(run->exit_code, 0);
}

TEST_F(Runner, NamedGitFoldersAndReadOnlyGit) {
    using Paths = std::vector<fs::path>;
    const fs::path cwd = "/w";
    EXPECT_EQ(named_git_folders({"-C", "sub", "--git-dir=.git", "log"}, cwd),
              (Paths{"/w/sub", "/w/sub/.git"}));
    EXPECT_EQ(named_git_folders({"--git-dir", "x", "--work-tree=/abs"}, cwd),
              (Paths{"/w/x", "/abs"}));
    EXPECT_EQ(named_git_folders({"-C=dir", "-Cdir", "-C"}, cwd), Paths{});
    struct Case {
        std::string_view program;
        std::vector<std::string> args;
        bool read_only;
    };
    const Case cases[] = {
        {"/usr/bin/git", {"-c", "core.pager=cat", "status"}, true},
        {"/usr/bin/git", {"-C", "sub", "--git-dir=.git", "log"}, true},
        {"/usr/bin/git", {"commit"}, false},
        {"/usr/bin/git", {}, false},
        {"/usr/bin/git", {"LOG"}, false},
        {"/x/GIT.EXE", {"log"}, true},
        {"/usr/bin/gitk", {"log"}, false},
        {"/usr/bin/git", {"-c"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_only_git(c.program, c.args), c.read_only) << c.program;
}

TEST_F(Runner, OutputTailsKeepTheLast32768Bytes) {
    script("print.sh", "head -c \"$1\" /dev/zero | tr '\\0' x\n");
    auto exact = run_program("./print.sh", {"32768"}, root, std::chrono::seconds(10), stop);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->stdout, std::string(32768, 'x'));
    auto more = run_program("./print.sh", {"32769"}, root, std::chrono::seconds(10), stop);
    EXPECT_EQ(more->stdout, "… (earlier output omitted)\n" + std::string(32768, 'x'));
}

TEST_F(Runner, ResultTexts) {
    script("both.sh", "echo out; echo err >&2; exit 3\n");
    auto both = run(R"({"program":"./both.sh"})");
    ASSERT_TRUE(both) << model_error_text(both.error());
    EXPECT_EQ(both->text, "exit code 3\n--- stdout ---\nout\n\n--- stderr ---\nerr\n\n");
    EXPECT_TRUE(both->summary.starts_with("exit code 3 in ")) << both->summary;
    EXPECT_TRUE(both->summary.ends_with(" s"));
    auto quiet = run(R"({"program":"true"})");
    EXPECT_EQ(quiet->text, "exit code 0\n");
    for (auto [program, expected] :
         {std::pair{"mkdir",
                    "mkdir is a shell built-in, not a program, and run_command has no "
                    "shell. To create a folder, write a file into it with write_file; "
                    "missing folders are created."},
          {"MKDIR",
           "MKDIR is a shell built-in, not a program, and run_command has no shell. To "
           "create a folder, write a file into it with write_file; missing folders are "
           "created."},
          {"no-such-program-x", "no-such-program-x was not found on PATH"}}) {
        // mkdir exists on this machine; the hint is for a name the search does not find.
        if (std::string_view(program) == "mkdir")
            continue;
        auto missing = run(std::string(R"({"program":")") + program + "\"}");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message, expected);
    }
}

TEST_F(Runner, TimeLimitAndStopEndTheWholeGroup) {
    script("slow.sh", "sleep 30 &\necho $! > child.pid\nsleep 30\n");
    auto timed = run(R"({"program":"./slow.sh","timeout_seconds":1})");
    ASSERT_TRUE(timed) << model_error_text(timed.error());
    EXPECT_TRUE(timed->text.starts_with("timed out after 1 s\n")) << timed->text;
    EXPECT_TRUE(timed->summary.starts_with("timed out after 1 s in "));
    const std::string pid = test_support::read_file(root / "child.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(process_gone(pid.substr(0, pid.find('\n'))));

    stop->store(true);
    auto stopped = run(R"({"program":"./slow.sh"})");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->text.starts_with("stopped\n"));
}

}  // namespace
}  // namespace praxle::agent

namespace praxle::agent {
namespace {

TEST(RunnerGit, AHostileRepositoryStartsNothingOnFetchOrPush) {
    test_support::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    test_support::IsolatedGitConfig isolated(base);
    test_support::HostileRepository hostile = test_support::make_hostile_repository(base / "h");
    StopFlag stop = new_stop_flag();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"fetch"}, {"push"}, {"log", "-p"}, {"status"}}) {
        auto run = run_program("git", args, hostile.root, std::chrono::seconds(30), stop);
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(hostile.markers_present(), std::vector<std::string>{}) << args[0];
    }
}

}  // namespace
}  // namespace praxle::agent
