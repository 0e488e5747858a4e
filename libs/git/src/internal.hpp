#pragma once
// Helpers shared inside the Git component.

#include <cstddef>
#include <filesystem>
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

}  // namespace praxle::git::detail
