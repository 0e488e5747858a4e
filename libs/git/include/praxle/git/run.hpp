#pragma once
// The Git runner: every git process of the program's own work starts in `run_git`, with fixed
// leading arguments, a cleared environment with allow-lists, the safety pairs of
// repo_safety_config handed over as command-line configuration (GIT_CONFIG_COUNT), a time limit,
// an optional stop flag and output caps. Also the small shared pieces of the component: path
// check, repository locator and the configuration reader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/stop_flag.hpp"
#include "praxle/git/error.hpp"
#include "praxle/git/safety.hpp"

namespace praxle::git {

// Standard output (and standard error) past this is dropped.
inline constexpr std::size_t kGitOutputCapBytes = 4 * 1024 * 1024;

struct GitRunOptions {
    // Passed as GIT_WORK_TREE.
    std::optional<std::filesystem::path> work_tree;
    // Passed as GIT_INDEX_FILE: git reads and writes this index instead of the repository's.
    std::optional<std::filesystem::path> index_file;
    // Read at every poll; when set, the run is ended as stopped.
    StopFlag cancel;
    // false: hooks are switched off (core.hooksPath and every hook named in configuration).
    // true: hooks run, and after a timeout or stop a lock file this run left is removed.
    bool hooks = false;
    // true: network variables pass, GIT_ALLOW_PROTOCOL is set, the user's ssh, askpass and
    // credential programs are pinned and the repository's HTTP and proxy keys are overridden.
    // false: credential programs, askpass programs and ssh are switched off.
    bool network = false;
    bool lfs_skip_smudge = false;
    // The command passes file contents through the repository's filters (add, commit,
    // checkout): the filters are then required rather than neutralised.
    bool runs_filters = false;
};

// One run of git: what follows the fixed leading arguments, the standard input, the time limit,
// the exit codes besides 0 that count as success (only the first two are looked at) and the
// options.
struct GitRequest {
    std::vector<std::string> args{};
    std::optional<std::string> input{};
    std::chrono::milliseconds time_limit = std::chrono::seconds(30);
    std::vector<std::int32_t> ok_codes{};
    GitRunOptions options{};
};

struct GitOutput {
    // At most kGitOutputCapBytes bytes; `truncated` when more arrived.
    std::string stdout;
    bool truncated = false;
    int exit_code = 0;
    // Standard error, capped the same way (silently).
    std::string stderr;
};

// Blocking, in `folder`.
Expected<GitOutput, GitError> run_git(const std::filesystem::path& folder,
                                      const GitRequest& request);

// The configuration pairs run_git hands to git in `folder`, in the order of their numbering:
// the safety pairs, the hooks and colour keys, then the network-off keys or, in network mode,
// the user's pinned network keys and the overrides of the repository's HTTP and proxy keys.
std::vector<ConfigPair> run_git_pairs(const std::filesystem::path& folder,
                                      const GitRunOptions& options);

// run_git with the arguments alone: no input, 30 seconds, no extra exit codes, default options.
Expected<GitOutput, GitError> run_git_plain(const std::filesystem::path& folder,
                                            const std::vector<std::string>& args);

// Git's error output as the one line a failure shows: each line trimmed, blank lines and "hint:"
// lines left out, the rest joined by single blanks.
std::string error_output_text(std::string_view stderr_bytes);

// Refuses (Invalid, "invalid path {p}") an empty path, an absolute one, one starting with "/"
// or a drive root, and one with a ".." component between "/" or "\" separators.
Expected<void, GitError> check_git_path(std::string_view path);

// The folder holding the repository that contains `folder` (the work-tree root, not ".git"):
// the nearest folder, going up, whose ".git" is a file (a linked work tree or submodule) or a
// folder that passes Git's repository test.
std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& folder);

// The repository's own folder when its configuration would point git at another working tree
// (so a run can pin GIT_WORK_TREE to where the repository was found); none otherwise.
std::optional<std::filesystem::path> find_pinned_work_tree(const std::filesystem::path& folder);

// The entries `git [-C folder] config --show-scope -z --get-regexp <pattern>` lists. Without a
// folder only the configuration outside any repository is read. Never fails: a git that cannot
// run gives no entries.
std::vector<ConfigEntry> read_config_regexp(const std::optional<std::filesystem::path>& folder,
                                            std::string_view pattern);

// The `git` program found on this process's PATH (absolute entries only); none when missing.
std::optional<std::filesystem::path> find_git_program();

}  // namespace praxle::git
