#pragma once
// Helpers shared inside the Git component.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace praxle::git::detail {

// The bytes of a regular file (links followed), at most `max_bytes`; none when it is missing,
// not a regular file (a FIFO would block), unreadable or, unless `prefix` is set (then the first
// `max_bytes` bytes are the answer), larger than the limit.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes, bool prefix = false);

// The standard output of git started directly with this process's environment (plus `extra_env`
// entries, "NAME=value", which replace ours) and `args`, standard input and error on /dev/null,
// 30 seconds at most. None when git cannot be started, the run was ended or, with
// `needs_success`, git exited with another code than 0.
std::optional<std::string> run_direct_git(const std::vector<std::string>& args,
                                          const std::vector<std::string>& extra_env = {},
                                          bool needs_success = false);

}  // namespace praxle::git::detail
