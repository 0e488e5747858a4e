// A supervised run ends with everything it started: when the process that runs it dies by
// SIGKILL, and when the run is ended, descendants that left the program's group included.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/platform/process.hpp"
#include "praxle/test_support/sandbox_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

using test_support::alive;

// The pid a script wrote to `file`, once it is there.
pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// The program's script: it starts three descendants and waits. Each descendant writes its pid to
// a file of `dir` (through a rename, so a file that is there is whole): "grouped" stays in the
// program's group, "own" starts a session of its own and would write "late" after 3 s, and
// "orphan" is left in a session of its own by its parent, which exits at once. Then the program
// writes its own pid to "program".
std::string three_descendants(const fs::path& dir) {
    std::string script = R"(
        note() { echo "$2" > "$1.tmp"; mv "$1.tmp" "$1"; }
        sleep 300 & note DIR/grouped $!
        setsid sh -c 'echo $$ > DIR/own.tmp; mv DIR/own.tmp DIR/own; sleep 3; echo late > DIR/late' &
        setsid sh -c 'sleep 300 & echo $! > DIR/orphan.tmp; mv DIR/orphan.tmp DIR/orphan'
        note DIR/program $$
        wait
    )";
    for (std::size_t at; (at = script.find("DIR")) != std::string::npos;)
        script.replace(at, 3, dir.string());
    return script;
}

std::vector<pid_t> wait_for_descendants(const fs::path& dir) {
    std::vector<pid_t> pids;
    for (const char* name : {"program", "grouped", "own", "orphan"}) {
        EXPECT_TRUE(test_support::wait_until(std::string(name) + " to be written",
                                             [&] { return fs::exists(dir / name); }));
        pids.push_back(read_pid(dir / name));
        EXPECT_TRUE(alive(pids.back())) << name;
    }
    return pids;
}

ProcessSpec supervised_shell(const std::string& script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.out = OutputCapture::head(1 << 16);
    spec.err = OutputCapture::head(1 << 16);
    spec.supervised = true;
    spec.end_group_after_exit = true;
    return spec;
}

TEST(SupervisedRun, EverythingItStartedEndsWhenTheProcessRunningItIsKilled) {
    TempDir dir;
    // The process that runs the program, killed as a crash would kill the application.
    pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        auto result = run_process(supervised_shell(three_descendants(dir.path())));
        ::_exit(result ? 0 : 1);
    }
    std::vector<pid_t> pids = wait_for_descendants(dir.path());
    ASSERT_EQ(pids.size(), 4u);
    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);

    for (pid_t pid : pids)
        EXPECT_TRUE(test_support::wait_until("process " + std::to_string(pid) + " to end",
                                             [&] { return !alive(pid); }))
            << pid << " outlived the runner";
    // The one that would have written is gone before its time: nothing can land any more.
    EXPECT_FALSE(fs::exists(dir / "late"));
}

TEST(SupervisedRun, EndingTheRunEndsDescendantsThatLeftItsGroup) {
    TempDir dir;
    std::atomic<bool> stop{false};
    ProcessSpec spec = supervised_shell(three_descendants(dir.path()));
    spec.stop = &stop;
    std::vector<pid_t> pids;
    std::thread watcher([&] {
        pids = wait_for_descendants(dir.path());
        stop = true;
    });
    auto result = run_process(spec);
    watcher.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ending, ProcessResult::Ending::stopped);
    ASSERT_EQ(pids.size(), 4u);
    // The run returns after the supervisor has ended them all.
    for (pid_t pid : pids)
        EXPECT_FALSE(alive(pid)) << pid;
    EXPECT_FALSE(fs::exists(dir / "late"));
}

TEST(SupervisedRun, WhatTheProgramLeavesIsEndedAfterItsExit) {
    TempDir dir;
    // It exits once the process it left in a session of its own has written its pid.
    std::string script = R"(
        setsid sh -c 'echo $$ > DIR/left.tmp; mv DIR/left.tmp DIR/left; exec sleep 300' &
        while [ ! -e DIR/left ]; do :; done
        exit 4
    )";
    for (std::size_t at; (at = script.find("DIR")) != std::string::npos;)
        script.replace(at, 3, dir.path().string());
    auto result = run_process(supervised_shell(script));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 4);
    pid_t left = read_pid(dir / "left");
    ASSERT_GT(left, 0);
    EXPECT_FALSE(alive(left));
}

// The address space of this process in KiB ("VmSize"), 0 when it cannot be read.
std::size_t address_space_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:"))
            return std::stoul(line.substr(7));
    }
    return 0;
}

// Whatever a supervisor runs on is given back once the run is over, however it ended: many runs
// leave the address space as it was (a supervisor's stack is a quarter of a MiB).
TEST(SupervisedRun, RunsLeaveNothingOfTheirSupervisorsBehind) {
    ProcessSpec exits = supervised_shell("exit 3");
    ProcessSpec overruns = supervised_shell("exec sleep 30");
    overruns.time_limit = 20ms;
    ASSERT_TRUE(run_process(exits));  // whatever a first run sets up for good
    const std::size_t before = address_space_kib();
    for (int i = 0; i < 60; ++i) {
        auto result = run_process(i % 2 == 0 ? exits : overruns);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ending,
                  i % 2 == 0 ? ProcessResult::Ending::exited : ProcessResult::Ending::timed_out);
    }
    EXPECT_LT(address_space_kib(), before + 5 * 1024);
}

}  // namespace
}  // namespace praxle::platform
