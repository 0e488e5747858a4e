#pragma once
// Local branches of a repository: listing, name checks, creating, switching (with the checks
// that keep a switch away from filters the repository's own configuration sets up and from Git
// LFS downloads from anywhere but the origin), and checking out the origin's default branch in
// a repository without commits. Every operation takes the repository's top level.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/git/error.hpp"

namespace praxle::git {

struct BranchEntry {
    std::string name;
    bool current = false;
    // The upstream without its first two ref components ("origin/main").
    std::optional<std::string> upstream;
    bool operator==(const BranchEntry&) const = default;
};

struct TrackedBranch {
    std::string branch;
    std::optional<std::string> lfs_elsewhere;
    bool operator==(const TrackedBranch&) const = default;
};

// Invalid "{name} is not a valid branch name" for an empty name, a leading "-", "@{", "@" (no
// git run) and whatever `git check-ref-format --branch` refuses.
Expected<void, GitError> validate_branch_name(const std::filesystem::path& folder,
                                              std::string_view name);

Expected<std::vector<BranchEntry>, GitError> list_branches(const std::filesystem::path& folder);

// The entries of list_branches' for-each-ref output.
std::vector<BranchEntry> parse_branch_list(std::string_view output);

// A new branch at HEAD; HEAD and the working tree stay.
Expected<void, GitError> create_branch(const std::filesystem::path& folder, std::string_view name);

// A new branch at HEAD, made current.
Expected<void, GitError> switch_new_branch(const std::filesystem::path& folder,
                                           std::string_view name);

// Switches to a local branch, or one git makes from a remote-tracking branch of that name. The
// result names where Git LFS would have downloaded from when that is not the origin; the LFS
// files were then left as pointers.
Expected<std::optional<std::string>, GitError> switch_branch(const std::filesystem::path& folder,
                                                             std::string_view name);

// After "origin" was added to a repository without commits: fetches it and checks out its
// default branch, tracking it. None when the origin names no default branch.
Expected<std::optional<TrackedBranch>, GitError> checkout_tracking_branch(
    const std::filesystem::path& folder);

}  // namespace praxle::git
