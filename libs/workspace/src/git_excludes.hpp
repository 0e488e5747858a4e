#pragma once
// Where Git keeps the ignore patterns that do not live in the work tree: the repository's
// info/exclude and the user's global excludes file (core.excludesFile).

#include <filesystem>
#include <optional>

#include "praxle/workspace/walker.hpp"

namespace praxle::workspace {

// The repository folder that holds info/ and config for a ".git" entry: the folder itself, or
// for a "gitdir:" file (linked work trees, submodules) the folder it names, followed to its
// common folder. None when the entry is neither.
std::optional<std::filesystem::path> repository_common_dir(const std::filesystem::path& dot_git);

// The global excludes file: core.excludesFile from the system, global and repository
// configuration (the last one set wins), else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore. `common_dir` is the repository's folder, none outside a repository.
std::optional<std::filesystem::path> global_excludes_file(
    const IgnoreEnvironment& environment, const std::optional<std::filesystem::path>& common_dir);

}  // namespace praxle::workspace
