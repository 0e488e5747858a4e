#pragma once
// File patches: lists of whole-file changes, their validation, their preview as unified diffs,
// and applying them through temporary files after the hashes are checked again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/file_diff.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/time.hpp"
#include "praxle/workspace/error.hpp"

namespace praxle::workspace {

inline constexpr std::size_t kMaxPatchFiles = 100;
// One deadline for all diffs of one preview.
inline constexpr std::chrono::seconds kPreviewDiffBudget{2};

// One whole-file replacement.
struct FileChange {
    std::string path{};                          // relative to the root as the caller wrote it
    std::optional<std::string> expected_hash{};  // none: the file must not exist yet
    std::string new_content{};
    std::optional<bool> byte_order_mark{};  // none: as the file on disk has it now

    bool operator==(const FileChange&) const = default;
};

// Reads a change from an object (snake_case keys; null means absent; other keys skipped) or an
// array of its fields in order, the last one optional. Type errors name "struct FileChange".
void read_json(json::Reader& reader, FileChange& change);

// The diff of one file: `old_text` none for a new file.
FileDiff build_unified_diff(std::string_view path, std::optional<std::string_view> old_text,
                            std::string_view new_text, Deadline deadline);

// "\" becomes "/", empty and "." parts are dropped (".." stays); with `nfc` the text is brought
// to Unicode normalisation form C.
std::string clean_patch_path(std::string_view path, bool nfc);

// The identity of a change's target among the changes of one list: the canonical form of its
// nearest existing ancestor with the remaining names, or the cleaned path.
std::string patch_path_key(const std::filesystem::path& root, std::string_view path);

// 1 to 100 changes, each target once, none a folder of another.
Expected<void, WorkspaceError> validate_changes(const std::filesystem::path& root,
                                                const std::vector<FileChange>& changes);

// The diffs of the changes, one per change in order; writes nothing and creates no folder.
// `create_folders` accepts missing parent folders (applying would create them).
Expected<std::vector<FileDiff>, WorkspaceError> preview_changes(
    const std::filesystem::path& root, const std::vector<FileChange>& changes, bool create_folders);

// Whether the file at `target` starts with a byte-order mark, after checking it against the
// expected hash: a file that appeared, vanished or changed is a Conflict.
Expected<bool, WorkspaceError> recheck_current_file(
    const std::filesystem::path& target, std::string_view requested,
    const std::optional<std::string>& expected_hash);

// Writes the changes: nothing is written unless every change passes its checks, every file is
// written to a temporary file in its own folder and moved into place, and a file that changed
// since the caller saw it is never overwritten. Returns the new content hashes in order.
Expected<std::vector<std::string>, WorkspaceError> apply_changes(
    const std::filesystem::path& root, const std::vector<FileChange>& changes, bool create_folders);

}  // namespace praxle::workspace
