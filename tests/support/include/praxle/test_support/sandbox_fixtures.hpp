#pragma once
// Helpers of the command sandbox's tests: a folder outside /tmp (the sandbox puts a /tmp of its
// own in place of the real one, so a fixture there would prove nothing), a folder's whole
// content, and processes found by a token in their command line.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::test_support {

// A TempDir under /var/tmp, or under the system's temporary folder when there is no /var/tmp.
TempDir outside_tmp_dir(std::string_view prefix);

// Every entry below `folder`, links not followed, by relative path: "dir", "link:<target>" or
// "file:<content>".
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);

// Whether a live process (zombies do not count) has `token` in its command line.
bool process_with(std::string_view token);

// Whether the process exists and is not a zombie waiting for its parent.
bool alive(pid_t pid);

// Waits until no live process has `token` in its command line.
::testing::AssertionResult process_gone_soon(std::string_view token);

// This test program run again as uid 65534 through setpriv, with `gtest_filter`, and with only
// PATH, TMPDIR, HOME, ASAN_OPTIONS and `inner_variable`=1 in its environment: its exit status and
// its output (both streams). None when setpriv is not installed.
std::optional<CommandOutput> rerun_as_nobody(std::string_view gtest_filter,
                                             std::string_view inner_variable);

}  // namespace praxle::test_support
