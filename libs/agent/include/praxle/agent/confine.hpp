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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace praxle::agent {

using ArgList = std::span<const std::string>;

// --- Program keys and never-run programs ---

// The key every command rule looks a program or an argument up by: the file stem of the text's
// last path component ('/' and '\' separate; a drive prefix or root is no component), ASCII lower
// case. A text without a last component ("", "C:\", "src/..") is its own key.
//   program_key("C:\\Tools\\Node.EXE") -> "node", program_key("archive.tar.gz") -> "archive.tar"
std::string program_key(std::string_view text);

// The part after the last '/', ASCII lower case, every trailing ".exe" removed.
std::string program_base_name(std::string_view program);

// The programs never run in any mode (su, sudo, dd, mkfs, shutdown and their kin), by exact name.
bool is_never_run(std::string_view name);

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
// hold the remotes' addresses): git run in `folder`
// with `args` and `input` on its standard input. The default runs the real git through the Git
// runner; tests of the rules around it and the fuzzer give their own.
struct GuardGitAnswer {
    enum class Kind { Output, NotRepository, Failed };
    Kind kind = Kind::Failed;
    // The standard output, or what failed.
    std::string text;
};
using GuardGit =
    std::function<GuardGitAnswer(const std::filesystem::path& folder,
                                 const std::vector<std::string>& args, const std::string& input)>;

// --- The argument walk ---

struct Confinement {
    std::filesystem::path project_root;
    std::filesystem::path working_folder;
};

// One walk's state, shared by the top-level walk and every nested walk it starts.
struct WalkState {
    // Suffixes of the top-level argument list already walked, by argument count and per-folder
    // flag: a suffix walked first outside -execdir is walked again under it.
    std::unordered_set<std::uint64_t> visited_suffixes;
    // Present while commands are kept inside the project folder.
    std::optional<Confinement> confinement;
    // Set while the walk looks at the command of find -execdir or -okdir.
    bool per_folder = false;
    // Where programs written with '/' are looked for (symbolic links followed); none: not looked.
    std::optional<std::filesystem::path> program_folder;
    // How many walks are open inside each other right now.
    std::size_t depth = 0;
    // What a confined walk found outside the project that the user may allow: a read by recursion
    // through a link that leads out, or Git objects that could not be checked. The confinement
    // check answers Outside with it unless it refuses.
    std::optional<std::string> outside_note;
    // Asks Git about the objects a git command names; none: the real git.
    const GuardGit* git = nullptr;
};

// Fine (none) or the refusal text for the model.
std::optional<std::string> walk_command_args(std::string_view program, ArgList args,
                                             WalkState& state);

// The index where an interpreter's own options end and its script (or the script's arguments)
// begins.
std::size_t script_position(std::string_view key, ArgList args);

// Whether `argument` is the option `option`: exactly, "--name=value", a value glued to a short
// option ("-e1"), or a short cluster of at most 5 bytes holding its letters ("-pe").
bool matches_option(std::string_view option, std::string_view argument);

// The index of the first argument without '=', or the argument count.
std::size_t skip_env_assignments(ArgList args);

// The index of the first argument that is exactly "x", "dlx" or "exec".
std::optional<std::size_t> find_runner_subcommand(ArgList args);

// --- Arguments that are not paths ---

// One flag per argument: set for patterns, scripts, messages and exclusions the confinement
// check passes over.
std::vector<bool> find_non_path_args(std::string_view key, ArgList args);

// Whether a find pattern test (-name, -path, -regex and their kin) stands at `position` with an
// argument after it.
bool is_find_pattern_test(ArgList args, std::size_t position);

// The position of the Git subcommand, after the global options.
std::optional<std::size_t> git_subcommand_index(ArgList args);

// --- Candidate texts of an argument ---

// The argument, each text after an '=', the text after the first two bytes of "-x…", and the
// text after a leading '@' of each of those.
std::vector<std::string> argument_candidates(std::string_view argument);

// The value glued to a short option cluster, as the program with key `key` reads it.
std::vector<std::string> attached_value_candidates(std::string_view key, std::string_view argument,
                                                   const std::filesystem::path& base_folder);

// The value-letter form alone, for a program family that `key` names (empty when it has none).
std::vector<std::string> value_letter_candidates(std::string_view key, std::string_view argument);

// curl's file references ("@file", form parts "=<file") in the candidates.
std::vector<std::string> file_references(const std::vector<std::string>& candidates, bool form);

// tar name-transform expressions: (argument index, expression).
std::vector<std::pair<std::size_t, std::string>> find_tar_transforms(std::string_view program,
                                                                     ArgList args);

// The replacement parts of a substitution expression, read with two delimiter guesses:
// (delimiter, replacement), with "\<delimiter>" unescaped and a leading '~' turned into 'x'.
std::vector<std::pair<char, std::string>> substitution_replacements(std::string_view expression);

// --- awk and sed programs ---

// The program texts and program files of an awk command line, in command-line order. Every
// operand counts as program text (input files and assignments are checked as code too).
struct AwkProgram {
    std::vector<std::string> texts;
    std::vector<std::string> files;
    // The names of -i/--include and -l/--load, also among the files: gawk looks these up on its
    // own search paths (AWKPATH, AWKLIBPATH), so the file the guard could read is not the one
    // that runs.
    std::vector<std::string> libraries;
    bool operator==(const AwkProgram&) const = default;
};
AwkProgram parse_awk_args(ArgList args);

// The program with comments, line continuations and the contents of string and regular
// expression literals removed (each literal becomes ""), so the searches below see only code.
std::string normalize_awk_program(std::string_view text);
// system(…) or a pipe ('|' that is not part of "||"), in a normalised program.
bool awk_runs_commands(std::string_view normalised);
// @load, @include, an indirect call @name(…), or '>' in a print or printf statement outside
// parentheses and brackets, in a normalised program.
bool awk_reaches_files(std::string_view normalised);

// The script texts and script files of a sed command line.
struct SedProgram {
    std::vector<std::string> texts;
    std::vector<std::string> files;
    bool operator==(const SedProgram&) const = default;
};
SedProgram parse_sed_args(ArgList args);

// A command other than the printing, buffer and flow commands, an s command with the e or w
// flag, or a script that cannot be read to its end.
bool sed_script_is_unsafe(std::string_view script);

// --- Scripts read before they run ---

// Larger program files are refused.
inline constexpr std::size_t script_read_limit = 2'097'152;

// A program file's contents, or why the guard cannot inspect it.
struct GuardedScript {
    std::string text;
    std::optional<std::string> refusal;
};

// The contents of an awk or sed program file named `file` in the command, for the rules above to
// inspect, or the refusal when it cannot be inspected with certainty. Without confinement nothing
// is read and the text is empty.
GuardedScript read_guarded_script(const WalkState& state, std::string_view key,
                                  std::string_view file);

// --- Resolving a candidate ---

// One of the 29 network schemes (any case) before the first "://".
bool is_network_url(std::string_view text);

// An absolute path by Windows' text rules (drive, root, UNC), as the candidate rules read it.
bool looks_absolute(std::string_view text);

// The path a candidate would name with `base_folder` as the working folder: none for network
// addresses and rooted switches that name nothing, the marker "~" for the home folder, else an
// absolute path with every symbolic link followed (also through components that do not exist).
// Links are not followed inside /proc/self, /proc/thread-self, /proc/<pid>, /dev/fd and
// /dev/std*: those name the running process, which is not the command.
std::optional<std::filesystem::path> resolve_candidate_path(
    std::string_view candidate, const std::filesystem::path& base_folder);

// Whether `path` is `root` or lies under it, compared component by component.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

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

// cp, mv, ln, rm, tee, touch, mkdir, install, truncate.
bool is_file_writer(std::string_view key);

// The key of the program or of some argument is one of `names`.
bool mentions_program(std::string_view program, ArgList args,
                      std::span<const std::string_view> names);

}  // namespace praxle::agent
