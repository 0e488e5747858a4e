#pragma once
// The guard of run_command: which program names and arguments a command may have at all, and,
// while commands are kept inside the project folder, whether a command stays inside it.
//
// The planner calls, in this order:
//   check_program_name(program)                        every call
//   check_command_args(program, args)                  every call
//   args = add_git_diff_guards(program, args)          every call
//   check_confined_command(program, args, root, cwd)   only while commands are confined
// Every answer is a value; nothing here writes to disk. The confinement check reads the file
// system (existence, canonical paths, symbolic and hard links, folder listings) and, for a git
// command that names objects or prints the remotes' addresses, asks git what they are.
// The argument walk and the rules it applies behind these four live with the sources
// (src/confine_rules.hpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace praxle::agent {

using ArgList = std::span<const std::string>;

// --- Program checks (every mode) ---

// One program name without shell syntax: a name on PATH or "./name"; never-run programs refused.
std::optional<std::string> check_program_name(std::string_view program);

// The argument walk without confinement data: only never-run programs refuse, wherever the walk
// finds them (behind wrappers, runners, find -exec). `working_folder`, when known, is where a
// program written with '/' is looked for, so a symbolic link to a never-run program is found.
std::optional<std::string> check_command_args(
    std::string_view program, ArgList args,
    const std::optional<std::filesystem::path>& working_folder = std::nullopt);

// For git log, diff, show and blame: "--no-ext-diff" and "--no-textconv" after the subcommand.
std::vector<std::string> add_git_diff_guards(std::string_view program, ArgList args);

// --- Git objects a command names ---

// How the confinement check asks Git about the objects a git command names (and the settings that
// hold the remotes' addresses): git run in `folder` with `args` and `input` on its standard input.
// The default runs the real git through the Git runner; tests of the rules around it and the
// fuzzer give their own.
struct GuardGitAnswer {
    enum class Kind { Output, NotRepository, Failed };
    Kind kind = Kind::Failed;
    // The standard output, or what failed.
    std::string text;
};
using GuardGit =
    std::function<GuardGitAnswer(const std::filesystem::path& folder,
                                 const std::vector<std::string>& args, const std::string& input)>;

// --- The confinement check ---

struct ConfinedFine {
    bool operator==(const ConfinedFine&) const = default;
};
struct ConfinedOutside {
    std::string message;
    bool operator==(const ConfinedOutside&) const = default;
};
struct ConfinedRefused {
    std::string message;
    bool operator==(const ConfinedRefused&) const = default;
};
using ConfinementVerdict = std::variant<ConfinedFine, ConfinedOutside, ConfinedRefused>;

// `project_root` is the workspace root, `working_folder` the resolved folder the command runs in.
// A git command that names objects, or prints the remotes' addresses, asks Git through `git` (the
// real git when empty); that is the only process the check starts.
ConfinementVerdict check_confined_command(std::string_view program, ArgList args,
                                          const std::filesystem::path& project_root,
                                          const std::filesystem::path& working_folder,
                                          const GuardGit& git = {});

// --- Paths ---

// Whether `path` is `root` or lies under it, compared component by component.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace praxle::agent
