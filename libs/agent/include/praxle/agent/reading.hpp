#pragma once
// The three reading tools as the model sees them: a folder listing, a file read (whole, or a line
// range, streamed for files over the whole-file limit) and a search, each worded for the model,
// and the resolution of a listing or read that points outside the workspace.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::agent {

// Texts built from data of unbounded size are cut to this many bytes at a character boundary,
// with kTruncatedMarker appended.
inline constexpr std::size_t kResultCapBytes = 65536;
inline constexpr std::string_view kTruncatedMarker = "\n… (truncated)";
inline constexpr std::size_t kReadLineBudget = 2000;
inline constexpr std::size_t kReadChunkBytes = 65536;
inline constexpr std::size_t kSearchShownBytes = 24576;

// The text, or its first kResultCapBytes bytes (whole characters) and the marker.
std::string cap_result(std::string text);

// None: not an outside path, the workspace rules apply. `listing`: for workspace_list.
Expected<std::optional<OutsideTarget>, ToolError> resolve_outside_path(const ToolContext& context,
                                                                       std::string_view path,
                                                                       bool listing);

Expected<ToolOutcome, ToolError> list_folder(const std::filesystem::path& root,
                                             std::string_view rel);

Expected<ToolOutcome, ToolError> read_file_lines(const std::filesystem::path& root,
                                                 std::string_view rel, std::string_view display,
                                                 std::optional<std::uint64_t> start_line,
                                                 std::optional<std::uint64_t> end_line,
                                                 const StopFlag& stop);

// The header and text of a read of `lines` starting at line `start` of a file of `total` lines.
Expected<ToolOutcome, ToolError> format_read_result(std::string_view display,
                                                    const std::vector<std::string>& lines,
                                                    std::uint64_t start, std::uint64_t total,
                                                    bool cut);

// "|", ".*", ".+" or a backslash inside, or "^" first, or "$" last.
bool looks_like_pattern(std::string_view query);

Expected<ToolOutcome, ToolError> search_files(const std::filesystem::path& root,
                                              const SearchPayload& search);

}  // namespace praxle::agent
