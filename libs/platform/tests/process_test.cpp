#include "praxle/platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/test_support/sandbox_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

using test_support::alive;

// Waits until the process is gone.
::testing::AssertionResult gone_soon(pid_t pid) {
    return test_support::wait_until("process " + std::to_string(pid) + " to end",
                                    [&] { return !alive(pid); });
}

std::vector<pid_t> pids_in(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (long pid; in >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

ProcessSpec shell(std::string script, bool supervised = false) {
    ProcessSpec spec;
    spec.supervised = supervised;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.out = OutputCapture::head(1 << 20);
    spec.err = OutputCapture::head(1 << 20);
    return spec;
}

// Both starts, the plain one and the supervised one, behave the same in everything below.
class RunProcessStarts : public ::testing::TestWithParam<bool> {
  protected:
    ProcessSpec shell(std::string script) const {
        return platform::shell(std::move(script), GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Start, RunProcessStarts, ::testing::Values(false, true),
                         [](const auto& param_info) {
                             return param_info.param ? "supervised" : "plain";
                         });

TEST_P(RunProcessStarts, ExitCodesOutputAndEnvironment) {
    TempDir dir;
    // The input comes after the start is reported, so the program is still there for its stamp.
    ProcessSpec spec = shell("read go; echo \"$GREETING\"; pwd; echo oops >&2; echo $$; exit 3");
    spec.stdin_bytes = "go\n";
    spec.env.push_back("GREETING=hello");
    spec.cwd = dir.path();
    std::optional<ProcessStamp> stamp;
    spec.on_start = [&](const ProcessStamp& started) {
        stamp = started;
        EXPECT_EQ(process_start_time(started.pid), started.start_time);
    };
    auto result = run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ending, ProcessResult::Ending::exited);
    EXPECT_EQ(result->exit_code, 3);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->boot_id, current_boot_id());
    EXPECT_EQ(result->out.bytes,
              "hello\n" + dir.path().string() + "\n" + std::to_string(stamp->pid) + "\n");
    EXPECT_EQ(result->err.bytes, "oops\n");

    // A signal that is not ours counts as 128 + the signal.
    auto killed = run_process(shell("kill -TERM $$"));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, 128 + SIGTERM);
}

TEST_P(RunProcessStarts, StartFailuresKeepTheirErrorNumber) {
    TempDir dir;
    ProcessSpec missing_program = shell("true");
    missing_program.program = dir / "no-such-program";
    ProcessSpec missing_folder = shell("true");
    missing_folder.cwd = dir / "gone";
    ProcessSpec relative = shell("true");
    relative.program = "sh";
    ProcessSpec nul_argument = shell(std::string("echo a\0b", 8));

    for (auto [spec, expected] :
         {std::pair{missing_program, ENOENT}, std::pair{missing_folder, ENOENT},
          std::pair{relative, EINVAL}, std::pair{nul_argument, EINVAL}}) {
        auto result = run_process(spec);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error_number, expected);
    }
    EXPECT_EQ(ProcessError{ENOENT}.text(), "No such file or directory (os error 2)");
}

TEST_P(RunProcessStarts, AnOverrunningChildIsEndedWithItsWholeGroup) {
    ProcessSpec spec = shell("sleep 300 & echo $!; sleep 300 & echo $!; wait");
    spec.time_limit = 200ms;
    auto result = run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ending, ProcessResult::Ending::timed_out);
    EXPECT_FALSE(result->exit_code);
    std::vector<pid_t> grandchildren = pids_in(result->out.bytes);
    ASSERT_EQ(grandchildren.size(), 2u);
    for (pid_t pid : grandchildren)
        EXPECT_TRUE(gone_soon(pid)) << pid;
}

TEST_P(RunProcessStarts, AStopFlagEndsTheRunEvenPastItsLimit) {
    std::atomic<bool> stop{true};
    ProcessSpec spec = shell("sleep 300");
    spec.stop = &stop;
    spec.time_limit = 0ms;
    auto result = run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ending, ProcessResult::Ending::stopped);
    EXPECT_FALSE(result->exit_code);
}

TEST_P(RunProcessStarts, AGrandchildHoldingThePipeCannotHoldTheRun) {
    // Without the group kill after the exit, the grandchild outlives the run.
    ProcessSpec spec = shell("sleep 300 & echo $!; exit 0");
    spec.grace_after_exit = 300ms;
    auto kept = run_process(spec);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->exit_code, 0);
    EXPECT_LT(kept->duration, 30s);
    std::vector<pid_t> left = pids_in(kept->out.bytes);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(alive(left[0]));
    ::kill(left[0], SIGKILL);

    // With it, the grandchild goes with its program.
    spec.end_group_after_exit = true;
    spec.grace_after_exit = 30s;
    auto ended = run_process(spec);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0);
    EXPECT_LT(ended->duration, 20s);
    std::vector<pid_t> grandchild = pids_in(ended->out.bytes);
    ASSERT_EQ(grandchild.size(), 1u);
    EXPECT_TRUE(gone_soon(grandchild[0]));
}

TEST(RunProcess, HeadAndTailCaps) {
    TempDir dir;
    std::string bytes(5'000'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    test_support::write_file(dir / "big", bytes);

    ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.args = {(dir / "big").string()};
    spec.out = OutputCapture::head(4'194'304);
    auto head = run_process(spec);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->out.truncated);
    EXPECT_EQ(head->out.bytes.size(), 4'194'304u);
    EXPECT_EQ(head->out.bytes, bytes.substr(0, 4'194'304));

    spec.out = OutputCapture::tail(32'768);
    auto tail = run_process(spec);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->out.truncated);
    EXPECT_EQ(tail->out.bytes, bytes.substr(bytes.size() - 32'768));

    // Exactly the limit is whole and not truncated; one more is.
    for (std::size_t size : {32'768u, 32'769u}) {
        test_support::write_file(dir / "edge", bytes.substr(0, size));
        spec.args = {(dir / "edge").string()};
        auto edge = run_process(spec);
        ASSERT_TRUE(edge);
        EXPECT_EQ(edge->out.truncated, size > 32'768);
        EXPECT_EQ(edge->out.bytes, bytes.substr(size - 32'768, 32'768));
    }
}

TEST_P(RunProcessStarts, InputIsWrittenWhileOutputIsRead) {
    // cat answers while it reads: written before reading, this would fill both pipes.
    std::string input(3'000'000, 'x');
    ProcessSpec spec;
    spec.supervised = GetParam();
    spec.program = "/bin/cat";
    spec.stdin_bytes = input;
    spec.out = OutputCapture::head(10'000'000);
    spec.time_limit = 60s;
    auto echoed = run_process(spec);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->out.bytes.size(), input.size());

    // A child that exits without reading leaves our writes to a closed pipe, which must not end
    // this process.
    spec.program = "/bin/true";
    auto unread = run_process(spec);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->exit_code, 0);
}

TEST_P(RunProcessStarts, TheChildInheritsNoDescriptorBeyondTheStandardThree) {
    TempDir dir;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "test.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    int plain = ::open((dir / "plain").c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC
    int other_pipe[2];
    ASSERT_EQ(::pipe(other_pipe), 0);

    ProcessSpec spec =
        shell("n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && echo $n; n=$((n+1)); done");
    auto result = run_process(spec);
    ::close(plain);
    ::close(other_pipe[0]);
    ::close(other_pipe[1]);
    sqlite3_close(db);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out.bytes, "0\n1\n2\n");
}

TEST(FindProgram, LooksOnlyInAbsoluteEntriesForRunnableFiles) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c/tool");                   // a folder of that name is no match
    test_support::write_file(dir / "a/tool", "#!/bin/sh\n");  // not executable
    test_support::write_file(dir / "b/tool", "#!/bin/sh\n");
    fs::permissions(dir / "b/tool", fs::perms::owner_all);
    std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();

    EXPECT_EQ(find_program("tool", c + ":" + a + ":" + b), dir / "b/tool");
    EXPECT_EQ(find_program("tool", c + ":" + a), std::nullopt);
    EXPECT_EQ(find_program((dir / "b/tool").string(), ""), dir / "b/tool");
    EXPECT_EQ(find_program("b/tool", ""), std::nullopt);
    EXPECT_EQ(find_program("", b), std::nullopt);

    // A relative entry would be looked up from wherever we run.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(find_program("tool", "b::."), std::nullopt);
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(CleanPathValue, KeepsAbsoluteEntriesOnce) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"/usr/bin:/bin", "/usr/bin:/bin"},
        {"::.:bin:/x:", "/x"},
        {"/x:/y:/x:/X", "/x:/y:/X"},
        {"./tools:/opt/a b:/opt/a b/", "/opt/a b:/opt/a b/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_path_value(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace praxle::platform
