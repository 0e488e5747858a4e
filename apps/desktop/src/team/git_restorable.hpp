#pragma once
// Whether Git could put back every file a direct job may write: each owned file that exists must
// be tracked, not hidden from Git's change detection, and free of uncommitted changes. Files that
// do not exist yet pass, since the job may create them.

#include <filesystem>
#include <string>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/git/error.hpp"

namespace praxle::desktop {

// Blocking: two git runs per existing owned file, one after another, in the repository's top
// folder; the first file that fails ends the check. A path that is empty, absolute or holds a
// ".." part is Invalid "invalid path {p}"; open_repository's error and a failed run pass on.
Expected<bool, git::GitError> check_git_restorable(const std::filesystem::path& root,
                                                   const std::vector<std::string>& owned_files);

// The repository path as the disk spells it: part by part from `top`, a part that matches
// exactly one entry of its folder ignoring case (and none exactly) takes that entry's name;
// any other part is kept as written. Parts are split at "/" and "\", empty and "." parts dropped.
std::string disk_case_path(const std::filesystem::path& top, std::string_view path);

}  // namespace praxle::desktop
