#pragma once
// The Git commands of the front end: git_status, git_diff, git_log and git_branches read a
// workspace's repository; git_stage, git_unstage, git_commit and git_switch_branch change it and
// send git_changed once on success. Each does its Git work in one step on the executor, on the
// top level that open_repository gives for the workspace root, and holds no lock meanwhile.
//
// The pieces below are the parts of those steps other code reuses (the benchmarks among them).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/git/branches.hpp"
#include "praxle/git/error.hpp"
#include "praxle/git/repository.hpp"

namespace praxle::desktop {

// Gives every entry whose path, or else whose rename or copy source, may hold secrets that reason
// as its protection, in place of a filter note; other entries keep what they had.
void mark_protected_paths(std::vector<git::StatusEntry>& files);

// What git_status shows for a workspace root: open_repository, read_status, mark_protected_paths.
Expected<git::GitStatus, git::GitError> read_workspace_status(const std::filesystem::path& root);

// The diff of one file of the repository: the whole untracked file as added (`untracked` wins),
// the index against HEAD (`staged`), or the working tree against the index; cut to the diff
// limit with its marker.
Expected<std::string, git::GitError> read_file_diff(const git::RepoRoot& repo,
                                                    std::string_view path, bool staged,
                                                    bool untracked);

// The JSON forms, members in this order:
//   GitStatus   {is_repo, prefix, branch, upstream, ahead, behind, files}
//   StatusEntry {path, orig_path, staged, unstaged, untracked, conflicted, protection}
//   LogEntry    {hash, short_hash, subject, author, date}
//   BranchEntry {name, current, upstream}
void write_git_status_json(const git::GitStatus& status, std::string& out);
void write_log_entry_json(const git::LogEntry& entry, std::string& out);
void write_log_json(const std::vector<git::LogEntry>& entries, std::string& out);
void write_branches_json(const std::vector<git::BranchEntry>& branches, std::string& out);

}  // namespace praxle::desktop
