#pragma once
// Helpers shared inside the Git component.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace praxle::git::detail {

// The standard output of git started directly with this process's environment (plus `extra_env`
// entries, "NAME=value", which replace ours) and `args`, standard input and error on /dev/null,
// 30 seconds at most. None when git cannot be started, the run was ended or, with
// `needs_success`, git exited with another code than 0.
std::optional<std::string> run_direct_git(const std::vector<std::string>& args,
                                          const std::vector<std::string>& extra_env = {},
                                          bool needs_success = false);

// The standard output and exit code of such a run; none when git cannot be started or the run
// was ended.
struct DirectGitOutput {
    int exit_code = 0;
    std::string stdout;
};
std::optional<DirectGitOutput> run_direct_git_output(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& extra_env);

// The result of `compute` for (`what`, `folder`): the one kept from an earlier call while none of
// the files git reads the configuration of `folder` from (the repository's config and
// config.worktree, the user's and the system's files) nor git's environment variables changed,
// else computed anew and kept when nothing changed meanwhile. A result `compute` gives as none
// is never kept, and neither is any while a file includes another. `folder` none: the
// configuration outside any repository.
std::optional<std::string> kept_while_config_unchanged(
    std::string_view what, const std::optional<std::filesystem::path>& folder,
    const std::function<std::optional<std::string>()>& compute);

}  // namespace praxle::git::detail
