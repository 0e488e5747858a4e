#pragma once
// The repository safety configuration: the ordered configuration pairs every git run receives
// so that nothing a repository writes into its own configuration can make git start a program
// (filters, diff and merge drivers, hooks, signing, ssh, askpass, credential helpers, fsmonitor,
// alternate refs, the ext transport, an `lfs` alias), while the user's own settings stay in
// force. The last pair points git at the generated secret-attributes file. A remote for which
// the repository names the program git starts on its other end (uploadpack, receivepack) is
// refused instead, since git would keep the repository's value over any pair.
//
// Scopes are git's `--show-scope` words; "local" and "worktree" are the repository's own, every
// other scope is outside it. The last outer value of a key is that of the last entry with
// exactly that key in an outside scope.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::git {

// The transport a remote is pinned to when the repository names its upload or receive
// program: a name no run allows, so git refuses the remote before starting anything.
inline constexpr std::string_view kRefusedTransport = "pack-program-of-the-repository";

struct ConfigPair {
    std::string key;
    std::string value;
    bool operator==(const ConfigPair&) const = default;
};

struct ConfigEntry {
    std::string scope;
    std::string key;
    std::string value;
    bool operator==(const ConfigEntry&) const = default;
};

// The user's settings that a run pins over whatever the repository says; built once per
// repository and process.
struct PinnedConfig {
    std::vector<ConfigPair> signing_pairs;  // 5 pairs
    std::vector<ConfigPair> network_pairs;  // at least 3 pairs
    std::optional<std::filesystem::path> attributes_file;
};

bool is_repository_scope(std::string_view scope);

// The pairs for a git run in `folder`. `extra_folders` are more folders the command line names
// (-C, --git-dir, --work-tree); `read_only` is false when the command moves file contents
// through filters; `hooks` is true when hooks may run. Never fails: problems only drop pairs.
std::vector<ConfigPair> repo_safety_config(const std::filesystem::path& folder,
                                           const std::vector<std::filesystem::path>& extra_folders,
                                           bool read_only, bool hooks);

// The pins of a repository folder (none: outside any repository), cached for the process.
std::shared_ptr<const PinnedConfig> pin_protected_config(
    const std::optional<std::filesystem::path>& repository);

// Entries of a `--show-scope -z` listing: scope NUL key LF value NUL, in order. A last entry
// without its closing NUL still counts; a fragment without any NUL does not.
std::vector<ConfigEntry> parse_config_listing(std::string_view text);

// Filters the repository defines a command for (clean, smudge or process) that nothing outside
// the repository defines under the same key, in listing order, each once.
std::vector<std::string> unrun_filter_names(const std::vector<ConfigEntry>& entries);

// Whether a repository folder's configuration may matter and must be listed by git: true unless
// its config file is readable and names no filter, hook, diff, merge or include section and no
// upload or receive program.
bool needs_config_scan(const std::filesystem::path& folder);

// The git dir of a work tree: its ".git" folder, or the target of a "gitdir:" file.
std::optional<std::filesystem::path> resolve_submodule_git_dir(const std::filesystem::path& folder);

// The paths of the gitlink records of `git ls-files --stage -z` output.
std::vector<std::string> gitlink_paths(std::string_view listing);

}  // namespace praxle::git
