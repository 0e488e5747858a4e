#pragma once
// Running real programs from tests and benchmarks: shell command lines with their output
// collected, and programs started directly with their output on a pipe or discarded.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::test_support {

struct CommandOutput {
    int status = -1;  // the exit status, -1 when the shell did not exit normally
    std::string out;
};

// Runs a shell command line (fixed text built by the caller) and collects its standard output.
CommandOutput run_command(const std::string& command);

// Single-quotes a word for the shell.
std::string shell_quote(std::string_view word);

// Runs `args` (the program looked up in PATH) in this process's environment with its standard
// output on /dev/null, and waits for it. A program that cannot start stops the run.
void run_program(std::vector<std::string> args);

// Starts `args` with the write end of a pipe as descriptor `target_fd` (3, or 2 for standard
// error) and the other output streams on /dev/null; returns the pid (-1 when it could not start)
// and the pipe's read end in `read_end`. An empty `env` passes this process's environment on.
pid_t start_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    int target_fd, int& read_end);

// The first line read from `fd` that starts with `prefix`, without its line end; empty at the end
// of the stream. Everything read is appended to `seen` when given.
std::string read_line(int fd, const std::string& prefix, std::string* seen = nullptr);

// The state letter ('R' running, 'S' asleep, 'Z' a zombie, …) in a process's or a thread's /proc
// stat file, `stat_file`; '?' when there is none to read (the process or thread has ended).
char process_state(const std::filesystem::path& stat_file);

}  // namespace praxle::test_support
