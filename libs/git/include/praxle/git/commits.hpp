#pragma once
// Staging named files and committing. Paths are relative to the folder git runs in and reach
// git literally (no wildcards, no pathspec magic). Which files need the user's confirmation is
// the callers' decision, made before these run.

#include <filesystem>
#include <string>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/stop_flag.hpp"
#include "praxle/git/error.hpp"
#include "praxle/git/repository.hpp"

namespace praxle::git {

// The paths unchanged, or Invalid "no files given" for none and "invalid path {p}" for the
// first path check_git_path refuses.
Expected<std::vector<std::string>, GitError> check_git_paths(const std::vector<std::string>& paths);

// `git add` of exactly these paths; a failure of one of the repository's own filters is
// explained.
Expected<void, GitError> stage_paths(const std::filesystem::path& folder,
                                     const std::vector<std::string>& paths);

// Commits what is staged, or only `paths` when given, with the message as written (a blank one
// is refused with "write a commit message"); hooks and filters run; `cancel` or 120 seconds end
// the whole process tree. The new commit's log entry.
Expected<LogEntry, GitError> create_commit(const std::filesystem::path& folder,
                                           const std::string& message,
                                           const std::vector<std::string>& paths,
                                           StopFlag cancel = {});

// create_commit of exactly these checked paths.
Expected<LogEntry, GitError> commit_paths(const std::filesystem::path& folder,
                                          const std::string& message,
                                          const std::vector<std::string>& paths,
                                          StopFlag cancel = {});

}  // namespace praxle::git
