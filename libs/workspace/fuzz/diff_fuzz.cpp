// Fuzzes the line diff and its unified text: the diff of two texts, applied to the first,
// gives the second.
//
// An input is a mode byte and then the two texts, split at the first NUL byte (without one the
// second text is the first with every fourth line dropped and a line added). The lines the
// comparison keeps must be the same in both texts; the unified diff, read back hunk by hunk, must
// hold the first text's lines where it says and turn the first text into the second; its counts
// must match its lines. The mode byte says whether the comparison has time or is already past its
// deadline (which reports the whole region as changed).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/time.hpp"
#include "praxle/workspace/diff.hpp"

namespace {

using namespace praxle;
using namespace praxle::workspace;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "diff_fuzz: %s\n", what);
    std::abort();
}

constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

// "12" or "12,3" of a hunk header: the first line's index (0-based) and the count.
bool read_range(std::string_view& text, std::size_t& start, std::size_t& count) {
    std::size_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        value = value * 10 + static_cast<std::size_t>(text[digits++] - '0');
    if (digits == 0)
        return false;
    text.remove_prefix(digits);
    count = 1;
    if (text.starts_with(',')) {
        text.remove_prefix(1);
        digits = 0;
        count = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            count = count * 10 + static_cast<std::size_t>(text[digits++] - '0');
        text.remove_prefix(digits);
    }
    start = count == 0 ? value : value - 1;
    return value > 0 || count == 0;
}

// Applies a unified diff to `old_lines`.
std::string apply(const std::string& diff, const std::vector<std::string_view>& old_lines,
                  std::uint32_t& additions, std::uint32_t& deletions) {
    const std::vector<std::string_view> lines = split_diff_lines(diff);
    if (lines.size() < 3 || !lines[0].starts_with("--- ") || !lines[1].starts_with("+++ "))
        finding("a diff without its file header");
    std::string out;
    std::size_t copied = 0;  // old lines dealt with
    std::size_t i = 2;
    while (i < lines.size()) {
        std::string_view header = lines[i++];
        if (!header.starts_with("@@ -"))
            finding("a hunk without its header");
        header.remove_prefix(4);
        std::size_t a_start = 0, a_count = 0, b_start = 0, b_count = 0;
        if (!read_range(header, a_start, a_count) || !header.starts_with(" +"))
            finding("an unreadable hunk header");
        header.remove_prefix(2);
        if (!read_range(header, b_start, b_count) || header != " @@\n")
            finding("an unreadable hunk header");
        if (a_start < copied || a_start > old_lines.size())
            finding("a hunk out of order");
        for (; copied < a_start; ++copied)
            out.append(old_lines[copied]);
        std::size_t seen_a = 0, seen_b = 0;
        while (i < lines.size() && !lines[i].starts_with("@@ ")) {
            std::string_view line = lines[i++];
            if (line.empty())
                finding("an empty diff line");
            const char mark = line.front();
            std::string content(line.substr(1));
            if (i < lines.size() && lines[i] == kNoNewline) {
                if (!content.ends_with('\n'))
                    finding("a marked line that does not end");
                content.pop_back();
                ++i;
            }
            if (mark == ' ' || mark == '-') {
                if (copied >= old_lines.size() || old_lines[copied] != content)
                    finding("a hunk line that is not the old text's");
                ++copied;
                ++seen_a;
            }
            if (mark == ' ' || mark == '+') {
                out.append(content);
                ++seen_b;
            }
            if (mark == '-')
                ++deletions;
            else if (mark == '+')
                ++additions;
            else if (mark != ' ')
                finding("a diff line with an unknown mark");
        }
        if (seen_a != a_count || seen_b != b_count)
            finding("a hunk whose header counts other lines");
    }
    for (; copied < old_lines.size(); ++copied)
        out.append(old_lines[copied]);
    return out;
}

void check(std::string_view a, std::string_view b, Deadline deadline, bool is_new) {
    const std::vector<std::string_view> la = split_diff_lines(a);
    const std::vector<std::string_view> lb = split_diff_lines(b);
    std::string joined;
    for (std::string_view line : la)
        joined.append(line);
    if (joined != a)
        finding("the lines do not make up the text");

    const LineDiff diff = diff_lines(la, lb, deadline);
    if (diff.deleted.size() != la.size() || diff.inserted.size() != lb.size())
        finding("a comparison with a mark per line missing");
    std::vector<std::string_view> kept_a, kept_b;
    for (std::size_t i = 0; i < la.size(); ++i) {
        if (!diff.deleted[i])
            kept_a.push_back(la[i]);
    }
    for (std::size_t i = 0; i < lb.size(); ++i) {
        if (!diff.inserted[i])
            kept_b.push_back(lb[i]);
    }
    if (kept_a != kept_b)
        finding("the lines kept differ between the texts");

    const std::optional<std::string_view> old_text =
        is_new ? std::nullopt : std::optional<std::string_view>(a);
    const UnifiedDiff unified = unified_diff("dir/a file.txt", old_text, b, deadline);
    const std::vector<std::string_view> old_lines = is_new ? std::vector<std::string_view>() : la;
    if (unified.text.empty()) {
        if ((is_new ? std::string_view() : a) != b || unified.additions + unified.deletions != 0)
            finding("no diff for texts that differ");
        return;
    }
    std::uint32_t additions = 0, deletions = 0;
    if (apply(unified.text, old_lines, additions, deletions) != b)
        finding("the diff applied to the first text does not give the second");
    if (additions != unified.additions || deletions != unified.deletions)
        finding("the diff's counts differ from its lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 8192)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string a, b;
    if (const std::size_t nul = rest.find('\0'); nul != std::string_view::npos) {
        a = rest.substr(0, nul);
        b = rest.substr(nul + 1);
    } else {
        a = rest;
        std::size_t index = 0;
        for (std::string_view line : split_diff_lines(a)) {
            if (index++ % 4 != 1)
                b.append(line);
            if (index == 3)
                b.append("added\n");
        }
    }
    const Deadline deadline =
        (mode & 1) != 0 ? Deadline{} : deadline_after(std::chrono::seconds(5));
    check(a, b, deadline, (mode & 2) != 0);
    return 0;
}
