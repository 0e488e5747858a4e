#include "praxle/workspace/search.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fs_util.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/glob.hpp"
#include "praxle/workspace/protection.hpp"
#include "praxle/workspace/walker.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;
namespace {

bool is_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL)
            return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) & 0x80)
            return false;
    }
    return true;
}

void fold_ascii(std::string_view text, std::string& out) {
    out.resize(text.size());
    char* dst = out.data();
    const char* src = text.data();
    // Branch-free, so the compiler can do many bytes at a time.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        dst[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
    }
}

std::size_t find_in(std::string_view haystack, std::size_t from, std::string_view needle) {
    if (from > haystack.size())
        return std::string_view::npos;
    const void* hit =
        ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data())
               : std::string_view::npos;
}

std::size_t line_start_before(std::string_view text, std::size_t pos) {
    const void* nl = pos > 0 ? ::memrchr(text.data(), '\n', pos) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
}

std::size_t line_end_from(std::string_view text, std::size_t pos) {
    const void* nl = ::memchr(text.data() + pos, '\n', text.size() - pos);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
}

// Whether the expression means the same on one line as on a whole text in multi-line mode with
// no match crossing a line feed. Text anchors, "\C" and flags turned off are left to per-line
// matching (a false alarm only costs speed).
bool whole_text_matching_is_exact(std::string_view pattern) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            const char next = pattern[i + 1];
            if (next == 'A' || next == 'z' || next == 'C')
                return false;
            ++i;
        } else if (pattern[i] == '(' && pattern[i + 1] == '?') {
            for (std::size_t j = i + 2; j < pattern.size(); ++j) {
                const char c = pattern[j];
                if (c == '-')
                    return false;
                if (!std::isalpha(static_cast<unsigned char>(c)))
                    break;
            }
        }
    }
    return true;
}

struct Line {
    std::uint32_t index;
    std::size_t start;
    std::size_t end;  // before the line feed
};

class Matcher {
  public:
    static Expected<Matcher, WorkspaceError> make(const SearchQuery& query) {
        Matcher m;
        m.regex_ = query.regex;
        if (!query.regex) {
            m.needle_ = lower_full(trim_white_space(query.query));
            m.needle_ascii_ = is_ascii(m.needle_);
            m.needle_newline_ = m.needle_.find('\n') != std::string::npos;
            return m;
        }
        if (query.query.empty())
            return m;
        RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(false);
        m.line_re_ = std::make_unique<RE2>(query.query, options);
        if (!m.line_re_->ok()) {
            return unexpected(WorkspaceError::invalid_search(m.line_re_->error()));
        }
        if (whole_text_matching_is_exact(query.query)) {
            options.set_never_nl(true);
            auto whole = std::make_unique<RE2>("(?m)" + query.query, options);
            if (whole->ok())
                m.text_re_ = std::move(whole);
        }
        return m;
    }

    bool empty() const { return regex_ ? !line_re_ : needle_.empty(); }

    bool matches(std::string_view text) {
        if (regex_)
            return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *line_re_);
        if (is_ascii(text)) {
            if (!needle_ascii_)
                return false;
            fold_ascii(text, fold_);
            return find_in(fold_, 0, needle_) != std::string_view::npos;
        }
        return lower_full(text).find(needle_) != std::string::npos;
    }

    // Calls `on_line` for each matching line of `text` (lines end at "\n"; no "\r\n" in it) in
    // order until it returns false. `ascii`: the text has no byte above 0x7F.
    template <class F>
    void scan(std::string_view text, bool ascii, F&& on_line) {
        if (regex_) {
            if (text_re_) {
                scan_whole_regex(text, on_line);
            } else {
                scan_lines(text, on_line);
            }
            return;
        }
        if (needle_newline_)
            return;
        if (ascii) {
            if (!needle_ascii_)
                return;
            fold_ascii(text, text_fold_);
            scan_hits(
                text, [&](std::size_t from) { return find_in(text_fold_, from, needle_); },
                on_line);
            return;
        }
        scan_lines(text, on_line);
    }

  private:
    // Runs `next_hit(from)` → position of the next match at or after `from`, and reports the
    // lines the hits fall in, each once.
    template <class H, class F>
    static void scan_hits(std::string_view text, H&& next_hit, F& on_line) {
        std::uint32_t index = 0;
        std::size_t counted = 0;
        std::size_t from = 0;
        while (from <= text.size()) {
            const std::size_t hit = next_hit(from);
            if (hit == std::string_view::npos)
                return;
            // A match at the very end after a final line feed is on no line.
            if (hit == text.size() && (text.empty() || text.back() == '\n'))
                return;
            const std::size_t start = line_start_before(text, hit);
            const std::size_t end = line_end_from(text, hit);
            index += static_cast<std::uint32_t>(
                std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                           text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
            counted = start;
            if (!on_line(Line{index, start, end}))
                return;
            from = end + 1;
        }
    }

    template <class F>
    void scan_whole_regex(std::string_view text, F& on_line) {
        const re2::StringPiece piece(text.data(), text.size());
        scan_hits(
            text,
            [&](std::size_t from) {
                re2::StringPiece found;
                if (!text_re_->Match(piece, from, piece.size(), RE2::UNANCHORED, &found, 1)) {
                    return std::string_view::npos;
                }
                return static_cast<std::size_t>(found.data() - text.data());
            },
            on_line);
    }

    template <class F>
    void scan_lines(std::string_view text, F& on_line) {
        std::uint32_t index = 0;
        for (std::size_t start = 0; start < text.size(); ++index) {
            const std::size_t end = line_end_from(text, start);
            if (matches(text.substr(start, end - start))) {
                if (!on_line(Line{index, start, end}))
                    return;
            }
            start = end + 1;
        }
    }

    bool regex_ = false;
    std::string needle_;
    bool needle_ascii_ = true;
    bool needle_newline_ = false;
    std::unique_ptr<RE2> line_re_;
    std::unique_ptr<RE2> text_re_;  // whole-text form, when it is exact
    std::string fold_;
    std::string text_fold_;
};

std::string report_text(std::string_view line) {
    return std::string(take_chars(trim_white_space(line), kMaxSearchLineChars));
}

// Reads at most kMaxSearchFileBytes of a regular file into `buffer` (that large) and returns
// how much it read; none when the file cannot be read or is not regular. `too_large` is set when
// it is over the limit (nothing is read then).
std::optional<std::size_t> read_search_file(const std::string& path, char* buffer,
                                            bool& too_large) {
    too_large = false;
    const UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > kMaxSearchFileBytes) {
        too_large = true;
        return std::nullopt;
    }
    auto read = read_into(fd.get(), buffer, kMaxSearchFileBytes);
    return read ? std::optional<std::size_t>(*read) : std::nullopt;
}

}  // namespace

void write_json(const SearchResult& result, std::string& out) {
    json::ObjectWriter object(out);
    json::write_u32_field(object, "too_large", result.too_large);
    json::ArrayWriter matches = json::write_array_field(object, "matches");
    for (const SearchMatch& match : result.matches) {
        json::ObjectWriter m = matches.next_object();
        json::write_str_field(m, "path", match.path);
        json::write_opt_u32_field(m, "line", match.line);
        json::write_str_field(m, "text", match.text);
        m.close();
    }
    matches.close();
    json::write_bool_field(object, "truncated", result.truncated);
    object.close();
}

Expected<SearchResult, WorkspaceError> search_workspace(const fs::path& root,
                                                        const SearchQuery& query) {
    Matcher matcher = TRY(Matcher::make(query));
    std::optional<Glob> glob;
    if (query.glob && !is_blank(*query.glob)) {
        auto compiled = Glob::compile(trim_white_space(*query.glob));
        if (!compiled)
            return unexpected(WorkspaceError::invalid_search(compiled.error()));
        glob = std::move(*compiled);
    }
    const std::size_t limit =
        query.max_results ? std::clamp<std::uint32_t>(*query.max_results, 1, kMaxSearchResults)
                          : kDefaultSearchResults;
    const std::size_t context = std::min(query.context, kMaxSearchContextLines);

    SearchResult result;
    if (matcher.empty())
        return result;

    std::vector<SearchMatch> path_matches;
    std::vector<SearchMatch> line_matches;
    auto full = [&] { return path_matches.size() + line_matches.size() >= limit; };

    const std::string& root_text = root.native();
    const std::size_t relative_offset =
        root_text.ends_with('/') ? root_text.size() : root_text.size() + 1;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kMaxSearchFileBytes);
    std::string repaired;
    std::string unix_lines;
    std::vector<std::size_t> line_starts;
    std::size_t files_seen = 0;

    WorkspaceWalker walker = build_workspace_walker(root, root);
    while (const WalkItem* item = walker.next()) {
        if (item->error != 0 || item->depth == 0)
            continue;
        if (item->kind == EntryKind::Dir || item->kind == EntryKind::Symlink)
            continue;
        if (++files_seen > kMaxSearchFiles || full()) {
            result.truncated = true;
            break;
        }
        if (item->path.size() <= relative_offset)
            continue;
        const std::string path_text(item->path);
        const std::string relative = to_utf8_lossy(item->path.substr(relative_offset));
        if (glob && !glob->matches(relative))
            continue;
        if (matcher.matches(relative)) {
            path_matches.push_back(SearchMatch{.path = relative, .text = relative});
        }
        if (protection_reason(relative))
            continue;
        // Content only from regular files: a FIFO or device is never opened.
        if (item->kind != EntryKind::File)
            continue;
        bool too_large = false;
        const auto read = read_search_file(path_text, buffer.get(), too_large);
        if (!read) {
            if (too_large)
                ++result.too_large;
            continue;
        }
        const std::string_view bytes(buffer.get(), *read);
        if (has_zero_in_probe(bytes))
            continue;

        std::string_view text = strip_bom(bytes);
        const bool ascii = is_ascii(text);
        if (!ascii && !is_valid_utf8(text)) {
            repaired = to_utf8_lossy(text);
            text = repaired;
        }
        if (text.find("\r\n") != std::string_view::npos) {
            // The CR of a CR LF belongs to the line ending, not to the line.
            unix_lines.clear();
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                    continue;
                unix_lines.push_back(text[i]);
            }
            text = unix_lines;
        }

        line_starts.clear();
        auto line_text = [&](std::size_t index) {
            const std::size_t start = line_starts[index];
            const std::size_t end =
                index + 1 < line_starts.size() ? line_starts[index + 1] - 1 : text.size();
            return text.substr(start, end - start);
        };
        matcher.scan(text, ascii, [&](const Line& line) {
            if (full()) {
                result.truncated = true;
                return false;
            }
            SearchMatch match{.path = relative,
                              .line = line.index + 1,
                              .text = report_text(text.substr(line.start, line.end - line.start))};
            if (context > 0) {
                if (line_starts.empty()) {
                    line_starts.push_back(0);
                    for (std::size_t i = 0; i < text.size(); ++i) {
                        if (text[i] == '\n' && i + 1 < text.size())
                            line_starts.push_back(i + 1);
                    }
                }
                const std::size_t first = line.index >= context ? line.index - context : 0;
                const std::size_t last =
                    std::min<std::size_t>(line.index + context, line_starts.size() - 1);
                for (std::size_t j = first; j <= last; ++j) {
                    if (j == line.index)
                        continue;
                    match.context.push_back(SearchContextLine{static_cast<std::uint32_t>(j + 1),
                                                              report_text(line_text(j))});
                }
            }
            line_matches.push_back(std::move(match));
            return true;
        });
        if (result.truncated)
            break;
    }

    result.matches = std::move(path_matches);
    result.matches.insert(result.matches.end(), std::make_move_iterator(line_matches.begin()),
                          std::make_move_iterator(line_matches.end()));
    return result;
}

}  // namespace praxle::workspace
