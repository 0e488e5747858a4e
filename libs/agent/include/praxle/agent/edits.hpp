#pragma once
// The rules edit_file and write_file are planned with: the exact-once match of old_text with the
// file's line endings kept, the guarded read of a whole file, taking over a finished team job's
// result, the direct worker's guard and the job file-lock check. Nothing here writes; the planned
// change carries the hash of the text it was computed from, and applying it re-checks the disk.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/workspace/patch.hpp"

namespace praxle::agent {

// A direct job's worker writes only the job's files, and only as it last read them. `path`
// becomes the job's own spelling of the file.
Expected<void, ToolError> check_worker_write(const ToolContext& context, std::string& path,
                                             const std::optional<std::string>& from_job);
Expected<const DelegatedResult*, ToolError> find_finished_job(const ToolContext& context,
                                                              std::string_view job_id);
storage::Provenance job_provenance(const DelegatedResult& job);
// A file a team job holds may be changed only by applying that job's own result.
Expected<void, ToolError> check_file_lock(const ToolContext& context, std::string_view path,
                                          const std::optional<std::string>& from_job);

// The whole text of a workspace file, refusing protected, oversized and non-text files.
Expected<std::string, ToolError> read_text_for_tool(const std::filesystem::path& root,
                                                    std::string_view path);

Expected<workspace::FileChange, ToolError> plan_text_edit(const std::filesystem::path& root,
                                                          std::string_view path,
                                                          std::string_view old_text,
                                                          std::string_view new_text);
Expected<workspace::FileChange, ToolError> apply_job_replacements(const std::filesystem::path& root,
                                                                  std::string_view path,
                                                                  const DelegatedResult& job);
Expected<workspace::FileChange, ToolError> apply_job_file(const std::filesystem::path& root,
                                                          std::string_view path,
                                                          const DelegatedResult& job);
Expected<std::vector<FileDiff>, ToolError> preview_for_tool(
    const std::filesystem::path& root, const std::vector<workspace::FileChange>& changes);

// "\r\n" when the text has more CRLF than bare LF line breaks, else "\n".
std::string_view detect_line_ending(std::string_view text);
std::string convert_line_endings(std::string_view text, std::string_view ending);
std::string crlf_to_lf(std::string_view text);
// old_text as it stands in `text` (line breaks as the file has them there) and new_text with the
// line breaks of that place.
std::pair<std::string, std::string> keep_line_endings(std::string_view text,
                                                      std::string_view old_text,
                                                      std::string_view new_text);
// Overlapping occurrences: "aa" occurs twice in "aaa". Linear in the text's length.
std::size_t count_occurrences(std::string_view text, std::string_view pattern);
std::string replace_first(std::string_view text, std::string_view old_text,
                          std::string_view new_text);

// A path as a job's locks and owned files know it, links followed inside the root.
std::string resolve_job_path(const std::filesystem::path& root, std::string_view path);

}  // namespace praxle::agent
