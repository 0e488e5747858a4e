#pragma once
// The guards on commands that move file contents between a repository and its work tree: the
// filters the repository's own configuration sets up (which we never run) and where Git LFS
// would download a checkout's large files from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/git/error.hpp"

namespace praxle::git {

// The filters whose clean, smudge or process command the repository itself sets and nothing
// outside it sets under the same key, in first-seen order. No git run when the repository's
// configuration has no section that could name one.
std::vector<std::string> repository_filter_names(const std::filesystem::path& folder);

// "{path} goes through the filter "{filter}" this repository's own Git config sets up, …"
std::string filter_refusal_text(std::string_view path, std::string_view filter);

// A Failed error that one of the repository's own filters caused becomes Invalid with
// filter_refusal_text; anything else is returned unchanged.
GitError explain_filter_failure(const std::filesystem::path& folder, GitError error);

// Where Git LFS would download the files of `target` (a full ref name) from when that is not
// the origin: "a program the folder's Git config names", "another address" or a host; none when
// nothing points elsewhere.
Expected<std::optional<std::string>, GitError> find_lfs_elsewhere(
    const std::filesystem::path& folder, std::string_view target);

}  // namespace praxle::git
