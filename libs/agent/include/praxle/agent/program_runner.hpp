#pragma once
// The runner of run_command: finds the program itself (never through the shell's search), starts
// it without a shell under a cleared environment that keeps it from prompting, colouring its output
// or letting a repository's configuration start programs through Git, keeps the tail of both output
// streams, and ends it with everything it started on its time limit or the stop flag.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/stop_flag.hpp"
#include "praxle/platform/child_groups.hpp"
#include "praxle/platform/sandbox.hpp"

namespace praxle::agent {

inline constexpr std::size_t kStreamTailBytes = 32768;
inline constexpr std::string_view kOmittedLine = "… (earlier output omitted)\n";

struct CommandRun {
    std::string stdout;  // the last kStreamTailBytes bytes, after kOmittedLine when cut
    std::string stderr;
    std::optional<std::int32_t> exit_code;  // absent when the run was ended here
    std::chrono::nanoseconds duration{0};
    bool timed_out = false;
    bool stopped = false;
    bool sandbox_hit = false;  // a sandboxed run met the sandbox (ProcessResult::sandbox_hit)
};

struct RunError {
    enum class Kind { NotFound, Failed };
    Kind kind = Kind::Failed;
    std::string message;
};

// The folders -C, --git-dir and --work-tree name, from `cwd` (each -C moves the base).
std::vector<std::filesystem::path> named_git_folders(const std::vector<std::string>& args,
                                                     const std::filesystem::path& cwd);
// A git program whose subcommand only reads (log, diff, status and their kin).
bool read_only_git(const std::filesystem::path& program, const std::vector<std::string>& args);

// The environment a program runs with: nothing of ours but PATH, a few pass-through names and the
// Git safety configuration for `cwd`.
std::vector<std::string> command_environment(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::filesystem::path& cwd);

// Blocking. `cwd` is the absolute working folder inside the workspace. With `sandbox` the
// program runs inside the command sandbox, or not at all when it cannot be set up. The program
// runs supervised (platform::ProcessSpec::supervised): it and everything it started end with it,
// and with this program, however this program ends. `on_start` is told the stamp of the process
// group the program leads once it runs.
Expected<CommandRun, RunError> run_program(
    std::string_view program, const std::vector<std::string>& args,
    const std::filesystem::path& cwd, std::chrono::seconds time_limit, const StopFlag& stop,
    const std::optional<platform::SandboxSpec>& sandbox = std::nullopt,
    std::function<void(const platform::ProcessStamp&)> on_start = {});

}  // namespace praxle::agent
