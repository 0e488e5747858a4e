#pragma once
// Line diffs: a linear-space Myers comparison that stops refining at a deadline, the slide step
// that joins neighbouring runs, and the unified diff text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/time.hpp"

namespace praxle::workspace {

// Cuts a text into lines that keep their endings: a line ends after "\n", after "\r\n" or after
// a "\r" not followed by "\n"; a last piece without an ending is a line too.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// Which lines the comparison of `a` with `b` deletes from `a` and inserts from `b`. Lines are
// equal only byte for byte, endings included. Past the deadline the region being compared is
// reported as deleted and inserted whole.
struct LineDiff {
    std::vector<bool> deleted;   // one per line of a
    std::vector<bool> inserted;  // one per line of b
};
LineDiff diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                    Deadline deadline);

struct UnifiedDiff {
    std::string text;  // empty when the texts are equal
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
};

// The unified diff of `old_text` (none: a new file, compared against the empty text) against
// `new_text`, with 3 lines of context and hunks joined across at most 6 unchanged lines.
UnifiedDiff unified_diff(std::string_view path, std::optional<std::string_view> old_text,
                         std::string_view new_text, Deadline deadline);

}  // namespace praxle::workspace
