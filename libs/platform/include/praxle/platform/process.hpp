#pragma once
// Child processes: the one way the program starts another program.
//
// A run starts an absolute program with an explicit argument list and environment, in a folder,
// with standard input on /dev/null or fed from given bytes. The child leads a new session (so a
// new process group, and no controlling terminal to prompt on), inherits no descriptor beyond
// 0-2 and starts with default signal dispositions and an empty signal mask. Both output pipes are
// read together with standard input written from the same poll loop, so a child that answers
// while it reads never deadlocks against us. The exit, the deadline and the stop flag are checked
// at the caller's pace; on a deadline or stop the whole group is killed before the leader is
// reaped. After the exit the readers get a grace period, so a grandchild holding a pipe cannot
// hold the run.
//
// Every group is tracked (child_groups.hpp) from the start until just before its leader is
// reaped, so the program's exit ends whatever is still running. A supervised run goes further:
// a supervisor of its own (supervisor.hpp) ends the program and everything it started, those of
// its descendants that left its group too, when this program dies in any way, SIGKILL included.
//
// A run may ask for the sandbox (sandbox.hpp): the program then runs under bubblewrap and
// Landlock with a private temporary folder made for the run and removed after it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/platform/child_groups.hpp"
#include "praxle/platform/sandbox.hpp"

namespace praxle::platform {

// How one output stream is kept.
struct OutputCapture {
    enum class Mode { discard, head, tail };
    Mode mode = Mode::head;
    // head: the first `limit` bytes are kept, the rest drained and dropped.
    // tail: the last `limit` bytes are kept.
    std::size_t limit = 0;

    static OutputCapture discard() { return {Mode::discard, 0}; }
    static OutputCapture head(std::size_t limit) { return {Mode::head, limit}; }
    static OutputCapture tail(std::size_t limit) { return {Mode::tail, limit}; }
};

struct ProcessSpec {
    // An absolute path; programs are resolved by the caller (find_program).
    std::filesystem::path program;
    // The arguments after the program's own name (argv[0] is the program path).
    std::vector<std::string> args;
    // The whole environment, "NAME=value" each; nothing of ours is inherited.
    std::vector<std::string> env;
    // The working folder; empty runs in ours.
    std::filesystem::path cwd;
    // Standard input: /dev/null when absent, else a pipe fed these bytes and then closed.
    std::optional<std::string> stdin_bytes;
    OutputCapture out = OutputCapture::head(0);
    OutputCapture err = OutputCapture::head(0);
    // The run is ended when it has run strictly longer than this; absent: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
    // Read at every pass; when set, the run is ended as stopped.
    const std::atomic<bool>* stop = nullptr;
    // How often the exit, the deadline and the stop flag are looked at.
    std::chrono::milliseconds poll_interval{10};
    // After a normal exit, also kill what is left of the child's group (a job that ends with
    // its program).
    bool end_group_after_exit = false;
    // Start the program under a supervisor of its own, forked from this process: the program and
    // every process it started end within moments when this program dies, even by SIGKILL, and
    // when the run is ended (deadline, stop); with end_group_after_exit also after its exit.
    // Those that started sessions of their own are reached too. The exit code is the program's.
    bool supervised = false;
    // Called on the calling thread once the program runs, with the stamp of its group's leader
    // (the program itself); not called when it is already gone by then.
    std::function<void(const ProcessStamp&)> on_start;
    // How long the pipes are still read once the child has exited, and once it was ended.
    std::chrono::milliseconds grace_after_exit{2000};
    std::chrono::milliseconds grace_after_end{500};
    // Run inside the sandbox; TMPDIR, TMP and TEMP then name the run's private temporary folder.
    // When it cannot be set up the program is not started (ProcessError::sandbox_unavailable).
    std::optional<SandboxSpec> sandbox;
};

struct CapturedOutput {
    std::string bytes;
    // More arrived than `limit`: for head the surplus was dropped, for tail the start.
    bool truncated = false;
};

struct ProcessResult {
    enum class Ending { exited, timed_out, stopped };
    Ending ending = Ending::exited;
    // The exit code, or 128 + the signal that ended it; absent when we ended the run.
    std::optional<int> exit_code;
    CapturedOutput out;
    CapturedOutput err;
    // From just before the start to the end of the output collection.
    std::chrono::nanoseconds duration{0};
    // A sandboxed run ran into the sandbox: it opened a hidden file or folder, or its output or
    // arguments show a denied write outside or a hidden path (run_hit_sandbox).
    bool sandbox_hit = false;
};

// A run that could not start, or a failure while it ran: the system's error number as it came
// (ENOENT from the start is a missing program or working folder).
struct ProcessError {
    int error_number = 0;
    // Non-empty when the sandbox was asked for and cannot be set up: why. Nothing was started;
    // the caller asks the user instead of running unconfined.
    std::string sandbox_unavailable{};
    // "No such file or directory (os error 2)"; for a sandbox that cannot be set up,
    // "cannot sandbox here: " and why.
    std::string text() const;
};

// Blocking: starts the program and waits for it and its output.
Expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec);

// Kills the child's process group and waits up to `wait` for the child (a child of this process
// that is not reaped yet, which keeps its pid from being reused) to exit; no result. A
// descendant that started a session of its own has left the group and is not reached.
void end_process_group(pid_t pid, std::chrono::milliseconds wait);

// The PATH value with only absolute entries, each kept once (the first time its exact text
// appears), joined by ":". Relative and empty entries are dropped: they name folders relative
// to wherever a child happens to run.
std::string clean_path_value(std::string_view path_value);

// Resolves a program name. A name with a "/" is used only when it is absolute; a bare name is
// looked up in the absolute entries of `path_value` in order. The answer is the first candidate
// that is a regular file (links followed) we may execute; none when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_value);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Makes writes to a closed pipe fail with EPIPE instead of ending the program. Idempotent; every
// run does it on first use.
void ignore_sigpipe();

}  // namespace praxle::platform
