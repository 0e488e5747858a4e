#pragma once
// The Git commands of the front end: git_status, git_diff, git_log and git_branches read a
// workspace's repository; git_stage, git_unstage, git_commit and git_switch_branch change it and
// send git_changed once on success. Each does its Git work in one step on the executor, on the
// top level that open_repository gives for the workspace root, and holds no lock meanwhile.
//
// The pieces below are the parts of those steps other code reuses (the benchmarks among them).

#include <filesystem>
#include <string>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/git/branches.hpp"
#include "praxle/git/error.hpp"
#include "praxle/git/repository.hpp"

namespace praxle::desktop {

// What git_status shows for a workspace root: open_repository and read_status, with every entry
// whose path, or else whose rename or copy source, may hold secrets given that reason as its
// protection in place of a filter note.
Expected<git::GitStatus, git::GitError> read_workspace_status(const std::filesystem::path& root);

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
