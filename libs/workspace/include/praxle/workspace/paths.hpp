#pragma once
// Workspace-relative paths: the Windows name rules kept as text rules, resolution inside the
// workspace root with links and out-of-root targets refused, and the checks for a file that is
// about to be written. Plain functions without state; they touch the disk only where noted.
//
// `root` is always the workspace root: absolute and canonical. `requested` is the relative path
// as the caller sent it ("/" and "\" both separate); messages quote it unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/workspace/error.hpp"

namespace praxle::workspace {

// The names of a requested path in order, "" and "." components left out; empty for the root.
using CleanedPath = std::vector<std::string>;

// Splits and checks a requested path without touching the disk: ".." anywhere is Outside; an
// absolute or rooted path is InvalidPath with a suggested relative form; names that end in a dot
// or space, contain ":" or a NUL byte, are 8.3 short names or reserved device names are
// InvalidPath.
Expected<CleanedPath, WorkspaceError> check_path_rules(std::string_view requested,
                                                       const std::filesystem::path& root);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (also with ¹ ² ³), as the whole name
// in any letter case.
bool is_reserved_name(std::string_view name);

// For names about to be created: the part of each name before its first "." must not be a
// reserved name (so CON.txt may be read but never created).
Expected<void, WorkspaceError> check_reserved_stems(std::string_view requested,
                                                    const CleanedPath& cleaned);

// Checks a path before a change is planned: the path rules, and no existing component on the
// way may be a symbolic link. A path that does not exist (yet) is accepted.
Expected<void, WorkspaceError> normalize_relative_path(const std::filesystem::path& root,
                                                       std::string_view requested);

// The canonical path of an existing entry inside the root ("" is the root itself). Missing:
// DoesNotExist; reached through a link leading out of the root: Outside.
Expected<std::filesystem::path, WorkspaceError> resolve_workspace_path(
    const std::filesystem::path& root, std::string_view requested);

// The path's components after the root joined with "/" ("" for the root itself), or none when
// the path is not under the root. Components compare byte for byte.
std::optional<std::string> relative_to_root(const std::filesystem::path& path,
                                            const std::filesystem::path& root);

// Refuses an absolute path built or resolved from `requested` when it is not under the root
// (Outside) or is protected (Protected), e.g. when a link or another spelling leads there.
Expected<void, WorkspaceError> check_resolved_target(const std::filesystem::path& root,
                                                     const std::filesystem::path& absolute,
                                                     std::string_view requested);

// The file that writing `requested` creates or replaces. Its folder must exist; the target must
// not be protected, outside the root or a symbolic link.
Expected<std::filesystem::path, WorkspaceError> resolve_write_target(
    const std::filesystem::path& root, std::string_view requested);

// Checks, and with `create` makes, the folders that must exist before `requested` can be
// written. Returns the folders created, outermost first; the caller removes them again if a
// later step of its own fails.
Expected<std::vector<std::filesystem::path>, WorkspaceError> ensure_parent_folders(
    const std::filesystem::path& root, std::string_view requested, bool create);

// The root joined with the cleaned names.
std::filesystem::path join_cleaned(const std::filesystem::path& root, const CleanedPath& cleaned);

}  // namespace praxle::workspace
