#pragma once
// The read side of the Git component: the repository of a workspace folder, the working tree's
// status (porcelain v2), the commit log, the filter attribute of paths, the tracked files, and
// the small text rules for git output. Every function blocks until git has finished.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/git/error.hpp"

namespace praxle::git {

struct RepoRoot {
    // The top-level folder exactly as git printed it.
    std::filesystem::path top_level;
    // The folder's place below the top level as git printed it ("" at the top level).
    std::string prefix;
    bool operator==(const RepoRoot&) const = default;
};

enum class ChangeKind { added, modified, deleted, renamed, copied, type_changed };

// "added", "modified", "deleted", "renamed", "copied", "type_changed".
std::string_view change_kind_word(ChangeKind kind);
// The kind of one letter of git's XY pair; none for ".", "U" and any other letter.
std::optional<ChangeKind> change_kind_of(char letter);

struct StatusEntry {
    std::string path;
    std::optional<std::string> orig_path;
    std::optional<ChangeKind> staged;
    std::optional<ChangeKind> unstaged;
    bool untracked = false;
    bool conflicted = false;
    // Why not to stage or change the file here: the filter note, or a protection reason.
    std::optional<std::string> protection;
    bool operator==(const StatusEntry&) const = default;
};

struct GitStatus {
    bool is_repo = false;
    std::string prefix;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<StatusEntry> files;
    bool operator==(const GitStatus&) const = default;
};

struct LogEntry {
    std::string hash;
    std::string short_hash;
    std::string subject;
    std::string author;
    std::string date;
    bool operator==(const LogEntry&) const = default;
};

struct FilterMatch {
    std::string path;
    std::string filter;
    bool operator==(const FilterMatch&) const = default;
};

// The longest diff handed out whole; a longer one is cut and ends with kDiffTruncatedMarker.
inline constexpr std::size_t kDiffLimitBytes = 1'048'576;
inline constexpr std::string_view kDiffTruncatedMarker = "\n\u2026 diff truncated \u2026\n";

// The repository whose top level is `folder`: NotRepo outside any repository (a bare one
// included), Invalid "this folder's Git config points at another folder, {top}" when git's top
// level is another folder.
Expected<RepoRoot, GitError> open_repository(const std::filesystem::path& folder);

// The status of the root's working tree, with the filter note on files that go through a filter
// the repository's own configuration sets up. Never partial: a status output over the runner's
// cap is OutputTooLarge "status".
Expected<GitStatus, GitError> read_status(const RepoRoot& root);

// The records of `git status --porcelain=v2 --branch -z` output: branch, upstream, counts and
// files, without the branch fallback and the filter notes of read_status.
GitStatus parse_status(std::string_view output);

// The text of a file's filter note.
std::string filter_note(std::string_view filter);

// The newest commits, newest first: 1 for a limit of 0, at most 500; none before the first
// commit.
Expected<std::vector<LogEntry>, GitError> read_log(const std::filesystem::path& folder,
                                                   std::uint32_t limit);

// One line of read_log's format (five NUL-separated fields); none with fewer fields.
std::optional<LogEntry> parse_log_line(std::string_view line);

// The (path, filter) pairs whose filter attribute is one of `filter_names`, in git's order; no
// git run for no paths.
Expected<std::vector<FilterMatch>, GitError> check_filter_attr(
    const std::filesystem::path& folder, const std::vector<std::string>& paths,
    const std::vector<std::string>& filter_names);

// The tracked files matching `pathspecs` (all of them when empty), in git's order.
Expected<std::vector<std::string>, GitError> list_tracked_files(
    const std::filesystem::path& folder, const std::vector<std::string>& pathspecs);

// The lines of a text: split at line feeds, one carriage return before each removed, no empty
// last line for a final line feed, none for an empty text.
std::vector<std::string_view> split_fields(std::string_view text);

// Git output as text; invalid UTF-8 becomes U+FFFD.
std::string output_to_string(std::string bytes);

// The text cut to kDiffLimitBytes on a character boundary, with the marker, when longer.
std::string truncate_diff(std::string text);

// The patch text of `git diff` (with the a/ and b/ prefixes) where every file that `hide` names
// (its path from the top level, either side's) shows as binary, as git shows a file whose diff
// attribute is unset: its header lines, then "Binary files a/x and b/x differ" in place of its
// lines. Attributes of the repository can turn a file's text diff on for git; this keeps it off.
std::string binary_diffs_where(std::string_view diff,
                               const std::function<bool(std::string_view path)>& hide);

}  // namespace praxle::git
