#pragma once
// Rules over the argument texts of a git command line. Neither looks at the file system or runs
// Git; letter case matters everywhere, as Git spells its options.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace praxle::agent {

// The refusal text for a Git command line that configures Git, runs commands or reaches another
// repository through a transport program; none when it passes.
//
// Not built yet: every command line is refused, so no Git command runs without asking and the
// callers fail closed.
std::optional<std::string> check_git_args(std::span<const std::string> args);

// An argument that names a protected file: a pathspec, a blob named by revision and path
// ("HEAD:.env") or by stage and path (":0:.env"). Gives the argument as written and the reason
// protection_reason gives. Arguments that are not paths (messages, exclusions, operands of
// rm --cached and the like) are passed over. With `every_positional_is_path` each positional
// argument counts as a path; otherwise only those after "--" and those holding ':' do.
std::optional<std::pair<std::string, std::string>> find_protected_git_path(
    std::span<const std::string> args, bool every_positional_is_path);

}  // namespace praxle::agent
