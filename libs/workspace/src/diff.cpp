#include "praxle/workspace/diff.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace praxle::workspace {
namespace {

constexpr std::size_t kContextLines = 3;
// Two changes this many unchanged lines apart or closer share a hunk (their contexts touch).
constexpr std::size_t kHunkJoinLines = 2 * kContextLines;

using Index = std::ptrdiff_t;

// Linear-space Myers: finds the middle snake of a region, then compares the two halves around
// it. Works on line ids, so equal lines compare as equal integers.
class Myers {
  public:
    Myers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
          Deadline deadline, LineDiff& out)
        : a_(a), b_(b), deadline_(deadline), out_(out) {
        const std::size_t size = a.size() + b.size() + 3;
        forward_.resize(size);
        backward_.resize(size);
    }

    void run() { compare(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size())); }

  private:
    struct Snake {
        Index x0, y0, x1, y1;
    };

    bool expired() {
        if (!expired_ && std::chrono::steady_clock::now() >= deadline_)
            expired_ = true;
        return expired_;
    }

    void mark_whole(Index a0, Index a1, Index b0, Index b1) {
        for (Index i = a0; i < a1; ++i)
            out_.deleted[static_cast<std::size_t>(i)] = true;
        for (Index j = b0; j < b1; ++j)
            out_.inserted[static_cast<std::size_t>(j)] = true;
    }

    bool same(Index i, Index j) const {
        return a_[static_cast<std::size_t>(i)] == b_[static_cast<std::size_t>(j)];
    }

    void compare(Index a0, Index a1, Index b0, Index b1) {
        while (a0 < a1 && b0 < b1 && same(a0, b0))
            ++a0, ++b0;
        while (a0 < a1 && b0 < b1 && same(a1 - 1, b1 - 1))
            --a1, --b1;
        if (a0 == a1 || b0 == b1) {
            mark_whole(a0, a1, b0, b1);
            return;
        }
        Snake snake{};
        if (expired() || !middle_snake(a0, a1, b0, b1, snake)) {
            mark_whole(a0, a1, b0, b1);
            return;
        }
        compare(a0, a0 + snake.x0, b0, b0 + snake.y0);
        compare(a0 + snake.x1, a1, b0 + snake.y1, b1);
    }

    // Diagonals are k = x - y in region coordinates; they range over [-m, n]. Neighbours just
    // outside the explored range hold sentinels, so the choice of step never picks them.
    bool middle_snake(Index a0, Index a1, Index b0, Index b1, Snake& snake) {
        const Index n = a1 - a0;
        const Index m = b1 - b0;
        const Index offset = m + 1;
        auto vf = [&](Index k) -> Index& { return forward_[static_cast<std::size_t>(k + offset)]; };
        auto vb = [&](Index k) -> Index& {
            return backward_[static_cast<std::size_t>(k + offset)];
        };
        auto same_at = [&](Index x, Index y) { return same(a0 + x, b0 + y); };
        constexpr Index kNoForward = -1;
        constexpr Index kNoBackward = std::numeric_limits<Index>::max();

        const Index delta = n - m;
        const bool odd = (delta & 1) != 0;
        Index fmin = 0, fmax = 0, bmin = delta, bmax = delta;
        vf(0) = 0;
        vb(delta) = n;

        for (Index d = 1;; ++d) {
            // The snakes always meet by d = (n + m + 1) / 2; the bound only guards the loop.
            if (expired() || d > n + m)
                return false;

            if (fmin > -m) {
                vf(--fmin - 1) = kNoForward;
            } else {
                ++fmin;
            }
            if (fmax < n) {
                vf(++fmax + 1) = kNoForward;
            } else {
                --fmax;
            }
            for (Index k = fmax; k >= fmin; k -= 2) {
                Index x = vf(k - 1) >= vf(k + 1) ? vf(k - 1) + 1 : vf(k + 1);
                Index y = x - k;
                const Index x0 = x, y0 = y;
                while (x < n && y < m && same_at(x, y))
                    ++x, ++y;
                vf(k) = x;
                if (odd && k >= bmin && k <= bmax && vb(k) <= x) {
                    snake = {x0, y0, x, y};
                    return true;
                }
            }

            if (bmin > -m) {
                vb(--bmin - 1) = kNoBackward;
            } else {
                ++bmin;
            }
            if (bmax < n) {
                vb(++bmax + 1) = kNoBackward;
            } else {
                --bmax;
            }
            for (Index k = bmax; k >= bmin; k -= 2) {
                Index x = vb(k - 1) < vb(k + 1) ? vb(k - 1) : vb(k + 1) - 1;
                Index y = x - k;
                const Index x1 = x, y1 = y;
                while (x > 0 && y > 0 && same_at(x - 1, y - 1))
                    --x, --y;
                vb(k) = x;
                if (!odd && k >= fmin && k <= fmax && x <= vf(k)) {
                    snake = {x, y, x1, y1};
                    return true;
                }
            }
        }
    }

    const std::vector<std::uint32_t>& a_;
    const std::vector<std::uint32_t>& b_;
    Deadline deadline_;
    LineDiff& out_;
    bool expired_ = false;
    std::vector<Index> forward_;
    std::vector<Index> backward_;
};

// Slides each run of changed lines of one side over identical neighbouring lines: up and down
// as far as it goes, joining runs it meets, then back up to where it ends next to a change of
// the other side, if it passed such a place.
void slide_runs(const std::vector<std::uint32_t>& lines, std::vector<bool>& changed,
                const std::vector<bool>& other_changed) {
    // For every gap between unchanged lines of the other side (gap u follows the u-th
    // unchanged line), whether the other side changes something there.
    std::vector<bool> other_gap_changed(1, false);
    for (bool c : other_changed) {
        if (c) {
            other_gap_changed.back() = true;
        } else {
            other_gap_changed.push_back(false);
        }
    }

    const std::size_t n = lines.size();
    std::size_t i = 0;
    std::size_t gap = 0;  // unchanged lines before position i
    while (i < n) {
        if (!changed[i]) {
            ++i;
            ++gap;
            continue;
        }
        std::size_t start = i;
        std::size_t end = i;
        while (end < n && changed[end])
            ++end;

        std::size_t aligned_end = 0;
        bool aligned = false;
        std::size_t length;
        do {
            length = end - start;
            while (start > 0 && lines[start - 1] == lines[end - 1]) {
                changed[--start] = true;
                changed[--end] = false;
                --gap;
                while (start > 0 && changed[start - 1])
                    --start;
            }
            aligned = other_gap_changed[gap];
            aligned_end = end;
            while (end < n && lines[start] == lines[end]) {
                changed[start++] = false;
                changed[end++] = true;
                ++gap;
                while (end < n && changed[end])
                    ++end;
                if (other_gap_changed[gap]) {
                    aligned = true;
                    aligned_end = end;
                }
            }
        } while (length != end - start);

        if (aligned) {
            while (end > aligned_end) {
                changed[--start] = true;
                changed[--end] = false;
                --gap;
            }
        }
        i = end;
    }
}

// Gives every distinct line a small id, so the comparison compares integers. Open addressing
// over one flat table: large files have hundreds of thousands of lines.
class LineInterner {
  public:
    explicit LineInterner(std::size_t lines) {
        std::size_t size = 16;
        while (size < 2 * lines)
            size *= 2;
        slots_.assign(size, kEmpty);
        mask_ = size - 1;
        distinct_.reserve(lines);
    }

    std::vector<std::uint32_t> ids(const std::vector<std::string_view>& lines) {
        std::vector<std::uint32_t> out;
        out.reserve(lines.size());
        for (std::string_view line : lines)
            out.push_back(id(line));
        return out;
    }

  private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

    std::uint32_t id(std::string_view line) {
        std::size_t slot = std::hash<std::string_view>{}(line)&mask_;
        for (;; slot = (slot + 1) & mask_) {
            const std::uint32_t existing = slots_[slot];
            if (existing == kEmpty) {
                const auto fresh = static_cast<std::uint32_t>(distinct_.size());
                distinct_.push_back(line);
                slots_[slot] = fresh;
                return fresh;
            }
            if (distinct_[existing] == line)
                return existing;
        }
    }

    std::vector<std::uint32_t> slots_;
    std::vector<std::string_view> distinct_;
    std::size_t mask_ = 0;
};

struct Block {
    std::size_t a_start, a_end, b_start, b_end;
};

std::vector<Block> change_blocks(const LineDiff& diff) {
    std::vector<Block> blocks;
    const std::size_t n = diff.deleted.size();
    const std::size_t m = diff.inserted.size();
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && !diff.deleted[i] && !diff.inserted[j]) {
            ++i, ++j;
            continue;
        }
        Block block{i, i, j, j};
        while (i < n && diff.deleted[i])
            ++i;
        while (j < m && diff.inserted[j])
            ++j;
        block.a_end = i;
        block.b_end = j;
        blocks.push_back(block);
    }
    return blocks;
}

void append_range(std::string& out, std::size_t start, std::size_t count) {
    if (count == 1) {
        fmt::format_to(std::back_inserter(out), "{}", start + 1);
    } else {
        fmt::format_to(std::back_inserter(out), "{},{}", count == 0 ? start : start + 1, count);
    }
}

void append_line(std::string& out, char mark, std::string_view line) {
    out.push_back(mark);
    out.append(line);
    if (!line.ends_with('\n') && !line.ends_with('\r')) {
        out.append("\n\\ No newline at end of file\n");
    }
}

}  // namespace

std::vector<std::string_view> split_diff_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

LineDiff diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                    Deadline deadline) {
    LineInterner interner(a.size() + b.size());
    const std::vector<std::uint32_t> ia = interner.ids(a);
    const std::vector<std::uint32_t> ib = interner.ids(b);

    LineDiff diff;
    diff.deleted.assign(a.size(), false);
    diff.inserted.assign(b.size(), false);
    Myers(ia, ib, deadline, diff).run();
    slide_runs(ia, diff.deleted, diff.inserted);
    slide_runs(ib, diff.inserted, diff.deleted);
    return diff;
}

UnifiedDiff unified_diff(std::string_view path, std::optional<std::string_view> old_text,
                         std::string_view new_text, Deadline deadline) {
    const std::vector<std::string_view> a = split_diff_lines(old_text.value_or(std::string_view()));
    const std::vector<std::string_view> b = split_diff_lines(new_text);
    const LineDiff diff = diff_lines(a, b, deadline);

    UnifiedDiff result;
    result.deletions =
        static_cast<std::uint32_t>(std::count(diff.deleted.begin(), diff.deleted.end(), true));
    result.additions =
        static_cast<std::uint32_t>(std::count(diff.inserted.begin(), diff.inserted.end(), true));
    const std::vector<Block> blocks = change_blocks(diff);
    if (blocks.empty())
        return result;

    std::string& out = result.text;
    out.append("--- ");
    if (old_text) {
        out.append("a/").append(path);
    } else {
        out.append("/dev/null");
    }
    out.append("\n+++ b/").append(path).append("\n");

    for (std::size_t first = 0; first < blocks.size();) {
        std::size_t last = first;
        while (last + 1 < blocks.size() &&
               blocks[last + 1].a_start - blocks[last].a_end <= kHunkJoinLines) {
            ++last;
        }
        const std::size_t before = std::min(kContextLines, blocks[first].a_start);
        const std::size_t after = std::min(kContextLines, a.size() - blocks[last].a_end);
        const std::size_t a_start = blocks[first].a_start - before;
        const std::size_t b_start = blocks[first].b_start - before;
        const std::size_t a_end = blocks[last].a_end + after;
        const std::size_t b_end = blocks[last].b_end + after;

        out.append("@@ -");
        append_range(out, a_start, a_end - a_start);
        out.append(" +");
        append_range(out, b_start, b_end - b_start);
        out.append(" @@\n");

        std::size_t i = a_start;
        for (std::size_t k = first; k <= last; ++k) {
            const Block& block = blocks[k];
            for (; i < block.a_start; ++i)
                append_line(out, ' ', a[i]);
            for (; i < block.a_end; ++i)
                append_line(out, '-', a[i]);
            for (std::size_t j = block.b_start; j < block.b_end; ++j)
                append_line(out, '+', b[j]);
        }
        for (; i < a_end; ++i)
            append_line(out, ' ', a[i]);
        first = last + 1;
    }
    return result;
}

}  // namespace praxle::workspace
