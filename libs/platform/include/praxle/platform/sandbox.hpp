#pragma once
// A kernel sandbox for one child process and all its descendants.
//
// The child runs under bubblewrap (`bwrap`) in its own PID namespace and session, with the whole
// file system read-only except the workspace, a private temporary folder made for the run and a
// short list of build caches; secret places are covered by empty read-only files and folders.
// Inside, a small helper (the program itself, started with `--sandbox-exec`) applies a Landlock
// ruleset that allows writes only to those same places before it starts the program, so the
// write rule holds even if a mount were wrong.
//
// Nothing is run unconfined when the sandbox cannot be set up: the run fails with
// ProcessError::sandbox_unavailable and the caller asks the user instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::platform {

// What this machine allows; found once per program run by sandbox_support().
struct SandboxSupport {
    // Empty when a sandbox can be set up; otherwise why not, for the user.
    std::string unavailable;
    std::filesystem::path bwrap;   // absolute
    std::filesystem::path helper;  // the executable that handles --sandbox-exec
    // The Landlock ABI version, 0 when the kernel has none (bubblewrap's mounts alone then keep
    // the write rule).
    int landlock_abi = 0;

    bool available() const { return unavailable.empty(); }
};

// Checks bubblewrap and Landlock by starting `helper --sandbox-exec --probe` inside `bwrap`,
// with the namespaces and the ruleset of a real run. Blocking (one short child).
SandboxSupport probe_sandbox(const std::filesystem::path& bwrap,
                             const std::filesystem::path& helper);

// The program's answer, probed on first use with bwrap from the system's own folders and this
// executable (its real path) as the helper. Thread-safe.
const SandboxSupport& sandbox_support();

struct SandboxSpec {
    // Writable: the workspace root (absolute).
    std::filesystem::path workspace_root;
    // The home folder whose secret places (home_secret_places) are hidden and whose build caches
    // (home_writable_caches) stay writable; none: neither.
    std::optional<std::filesystem::path> home;
    // The program's own data folder, hidden.
    std::optional<std::filesystem::path> data_dir;
    // Further paths to hide (the workspace's protected files found at run start).
    std::vector<std::filesystem::path> hidden;
    // Places inside a writable one that stay read-only and readable (a repository's .git).
    std::vector<std::filesystem::path> read_only;
    // Further writable folders.
    std::vector<std::filesystem::path> writable;
    // The support to use; null: sandbox_support().
    const SandboxSupport* support = nullptr;
};

// A place under the home folder, relative to it, with why it is listed.
struct HomePlace {
    std::string_view path;
    std::string_view why;
};

// The user's secret places under the home folder, hidden from every sandboxed run.
const std::vector<HomePlace>& home_secret_places();

// The build caches under the home folder that a sandboxed run may write (ARCHITECTURE.md weighs
// each against cache poisoning).
const std::vector<HomePlace>& home_writable_caches();

// The line added to the result of a sandboxed run that ran into the sandbox.
inline constexpr std::string_view kSandboxNote =
    "This command ran inside the project sandbox: writing outside the project or reading "
    "protected files needs the user's approval.";

// Every path the spec hides, before existence is checked: the home folder's secret places, the
// data folder and the spec's own list.
std::vector<std::filesystem::path> sandbox_hidden_paths(const SandboxSpec& spec);

// What a sandboxed run was allowed, for judging its output.
struct SandboxFacts {
    std::filesystem::path workspace_root;
    std::filesystem::path cwd;
    // For "~/" in the texts.
    std::optional<std::filesystem::path> home;
    // Paths hidden from the run (absolute): sandbox_hidden_paths.
    std::vector<std::filesystem::path> hidden;
};

// Whether a sandboxed run shows that the sandbox stopped it: an output line reporting "Permission
// denied", "Operation not permitted" or "Read-only file system" for a path outside the workspace,
// or an argument or output line naming a hidden path. Pure: judged from the texts alone.
bool run_hit_sandbox(std::string_view output, const std::vector<std::string>& args,
                     const SandboxFacts& facts);

// `result` with kSandboxNote on a line of its own at the end.
std::string append_sandbox_note(std::string result);

// The helper's entry: `<program> --sandbox-exec [--landlock] [--write PATH]... -- PROGRAM ARG...`
// applies the write rule and replaces itself with PROGRAM; with `--probe` instead of `-- …` it
// applies the rule and exits 0. Returns only on failure (the exit code, after a line on standard
// error). argv[1] is "--sandbox-exec".
int sandbox_exec_main(int argc, char** argv);

}  // namespace praxle::platform
