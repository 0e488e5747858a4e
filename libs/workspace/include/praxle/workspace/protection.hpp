#pragma once
// Paths the program never writes and whose contents it never hands out: the Git database, key
// folders and files that typically hold credentials. Decided from the path text alone.

#include <optional>
#include <string_view>

namespace praxle::workspace {

inline constexpr std::string_view kReasonGit = "Praxle never writes inside .git";
inline constexpr std::string_view kReasonSsh = "may contain SSH keys";
inline constexpr std::string_view kReasonGpg = "may contain GPG keys";
inline constexpr std::string_view kReasonSecrets = "may contain secrets";

// Why `path` is protected, or none. "/" and "\" both separate components; a drive prefix, ".",
// ".." and names all count as components; letters are compared ASCII case-insensitively. The
// result is one of the static reason texts above. A platform path is passed as its native().
std::optional<std::string_view> protection_reason(std::string_view path);

}  // namespace praxle::workspace
