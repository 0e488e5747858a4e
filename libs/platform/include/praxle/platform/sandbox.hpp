#pragma once
// A kernel sandbox for one child process and all its descendants.
//
// The child runs under bubblewrap (`bwrap`) in its own PID namespace and session, with no
// capabilities, in a file system built from an allow-list: the system's own folders read-only
// (system_places), an empty home folder holding only the toolchains' program folders
// (home_tool_places) and a short list of build caches, the workspace at its own path and a
// private temporary folder made for the run. Nothing else is there: not the workspace's parents
// or siblings, not other users' homes, mounted disks or /var. Secret places that lie inside what
// is visible (the workspace's protected files, root-owned secrets of /etc, the sockets of daemons
// that would run programs outside) are covered by empty read-only files and folders. Inside, a
// small helper (kSandboxHelperName beside the executable, or the program itself, both started
// with `--sandbox-exec`, bound at kSandboxHelperPath) applies a Landlock ruleset that allows
// writes only to the writable places, and where the kernel can, keeps abstract unix sockets and
// signals inside the run, before it starts the program, so the write rule holds even if a mount
// were wrong.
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

// The helper-only program, built beside the program's executable.
inline constexpr std::string_view kSandboxHelperName = "praxle_sandbox_exec";

// Where the helper is bound inside every sandbox, the probe's included: wherever the program
// lives (under /tmp, in a hidden folder, on a mounted image), the helper is found.
inline constexpr std::string_view kSandboxHelperPath = "/.praxle/sandbox-exec";

// Where the helper reads the writable places of a run (NUL-separated), bound read-only.
inline constexpr std::string_view kSandboxWritesPath = "/.praxle/writes";

// Where a run's own read-only files (SandboxSpec::files) are usually bound: a folder of the
// sandbox's root that exists nowhere outside.
inline constexpr std::string_view kSandboxFilesFolder = "/.praxle/files";

// The helper for the executable at `self` (a real path): kSandboxHelperName in the same folder
// when it is an executable file there, else `self` itself.
std::filesystem::path sandbox_helper_for(const std::filesystem::path& self);

// The program's answer, probed on first use with bwrap from the system's own folders and
// sandbox_helper_for(this executable). Thread-safe.
const SandboxSupport& sandbox_support();

struct SandboxSpec {
    // Writable: the workspace root (absolute).
    std::filesystem::path workspace_root;
    // The home folder whose secret places (home_secret_places) are hidden and whose build caches
    // (home_writable_caches) stay writable; none: neither (the caller finds one or asks).
    std::optional<std::filesystem::path> home;
    // The program's own data folder, hidden.
    std::optional<std::filesystem::path> data_dir;
    // Further paths to hide (the workspace's protected files found at run start).
    std::vector<std::filesystem::path> hidden;
    // Further home folders (the account's own, when $HOME is another): empty inside too, with
    // their toolchain places and secret places treated as the first one's.
    std::vector<std::filesystem::path> other_homes;
    // Git folders inside the workspace (".git" folders, or the ".git" files of linked work trees
    // and submodules): writable, so that commits, checkouts and fetches work, except what Git
    // runs or reads as settings (git_settings_places), which stays read-only.
    std::vector<std::filesystem::path> git_folders;
    // Further writable folders.
    std::vector<std::filesystem::path> writable;
    // Files bound read-only at a path of their own inside (Git's generated attributes and
    // configuration files).
    struct File {
        std::filesystem::path source;
        std::filesystem::path target;
    };
    std::vector<File> files;
    // Folders of the caller's own that go with the run (the sources of `files`): removed with
    // everything in them once the run has ended; a supervised run's by its supervisor, so also
    // when this program dies first, and without the answer waiting for it.
    std::vector<std::filesystem::path> remove_after;
    // The support to use; null: sandbox_support().
    const SandboxSupport* support = nullptr;
};

// A place the sandbox treats specially, with why it is listed: relative to the home folder in
// the home tables, absolute in daemon_socket_places.
struct SandboxPlace {
    std::string_view path;
    std::string_view why;
};

// The user's secret places under the home folder, hidden from every sandboxed run (the home
// folder is empty inside; they are covered where a visible place holds them).
const std::vector<SandboxPlace>& home_secret_places();

// The system's own folders, bound read-only (a symbolic link, as /bin on a merged /usr, is made
// again as the same link); absolute.
const std::vector<SandboxPlace>& system_places();

// Secrets inside the system places and the runtime folder, covered in every run; absolute. An
// entry ending in "*" stands for every name in its folder that starts with the rest.
const std::vector<SandboxPlace>& system_secret_places();

// The toolchains' program folders and settings under the home folder, bound read-only into the
// otherwise empty home folder.
const std::vector<SandboxPlace>& home_tool_places();

// What stays read-only in a Git folder that a sandboxed run may otherwise change: what git runs
// (hooks) or reads as settings (config, info/, alternates), for the folder and each submodule's
// and linked work tree's folder inside it. Only entries that exist; absolute.
std::vector<std::filesystem::path> git_settings_places(const std::filesystem::path& git_folder);

// The build caches under the home folder that a sandboxed run may write (docs/sandbox.md weighs
// each against cache poisoning).
const std::vector<SandboxPlace>& home_writable_caches();

// Sockets and runtime folders of daemons that would do for a sandboxed program what the sandbox
// forbids (start programs outside it, hand out secrets), hidden from every run.
const std::vector<SandboxPlace>& daemon_socket_places();

// Environment variables that tell a program where to reach a session service, an agent or a
// display; removed from a sandboxed run's environment, and what they name is hidden.
const std::vector<SandboxPlace>& address_variables();

// The absolute paths that the address variables among `env` ("NAME=value" entries) name.
std::vector<std::filesystem::path> address_places(const std::vector<std::string>& env);

// The line added to the result of a sandboxed run that ran into the sandbox.
inline constexpr std::string_view kSandboxNote =
    "This command ran inside the project sandbox: it sees only the project and the system's "
    "programs, and writing outside the project or reading other files or protected files needs "
    "the user's approval.";

// Every path the spec hides, before existence is checked: the home folder's secret places, the
// data folder, the spec's own list, the daemon sockets and what the address variables of this
// process's environment name.
std::vector<std::filesystem::path> sandbox_hidden_paths(const SandboxSpec& spec);

// What a sandboxed run was allowed, for judging its output.
struct SandboxFacts {
    std::filesystem::path workspace_root;
    std::filesystem::path cwd;
    // For "~/" in the texts.
    std::optional<std::filesystem::path> home;
    // Paths hidden from the run (absolute): sandbox_hidden_paths.
    std::vector<std::filesystem::path> hidden;
    // The places the run could see (absolute, real): a path outside all of them that exists
    // here did not exist for the run.
    std::vector<std::filesystem::path> visible;
};

// Whether a sandboxed run shows that the sandbox stopped it: an output line reporting "Permission
// denied", "Operation not permitted" or "Read-only file system" for a path outside the workspace,
// or "No such file or directory" for a path that exists here but was not visible to the run, or
// an argument or output line naming a hidden path. A path counts by its words and by where
// its links lead now, so `envlink` naming a link to a hidden `.env` counts. run_process judges
// every sandboxed run this way (ProcessResult::sandbox_hit), and also counts a hidden place the
// run opened without a word about it.
bool run_hit_sandbox(std::string_view output, const std::vector<std::string>& args,
                     const SandboxFacts& facts);

// `result` with kSandboxNote on a line of its own at the end.
std::string append_sandbox_note(std::string result);

// The helper's entry: `<program> --sandbox-exec [--landlock] [--write PATH]... [--writes FILE]
// -- PROGRAM ARG...` (FILE lists more writable places, NUL-separated) applies the write rule (and
// the socket and signal scope where the kernel has it) and replaces itself with PROGRAM; with
// `--probe` instead of `-- …` it applies the rule and exits 0. Returns only on failure (the exit
// code, after a line on standard error). argv[1] is "--sandbox-exec".
int sandbox_exec_main(int argc, char** argv);

}  // namespace praxle::platform
