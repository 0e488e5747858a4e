#include "praxle/workspace/search.hpp"

#include <fcntl.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <type_traits>

#include "folded_needle.hpp"
#include "fs_util.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/thread_name.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/glob.hpp"
#include "praxle/workspace/protected_places.hpp"
#include "praxle/workspace/protection.hpp"
#include "praxle/workspace/walker.hpp"
#include "search_threads.hpp"
#include "unicode_pattern.hpp"
#include "walk_folder.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;
namespace {

// Whether the text is valid UTF-8. ASCII stretches go a word at a time; every run of other
// bytes, which an ASCII byte always ends, is checked on its own.
bool valid_utf8(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        for (std::uint64_t word; i + 8 <= n; i += 8) {
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
        }
        while (i < n && static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        std::size_t end = i;
        while (end < n && static_cast<unsigned char>(text[end]) >= 0x80)
            ++end;
        if (end > i && !is_valid_utf8(text.substr(i, end - i)))
            return false;
        i = end;
    }
    return true;
}

// Start of the line holding `pos`, looking back no further than `floor` (a line start).
std::size_t line_start_before(std::string_view text, std::size_t floor, std::size_t pos) {
    const void* nl = pos > floor ? ::memrchr(text.data() + floor, '\n', pos - floor) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

std::size_t line_end_from(std::string_view text, std::size_t pos) {
    const void* nl = ::memchr(text.data() + pos, '\n', text.size() - pos);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
}

std::size_t count_line_feeds(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    const char* p = text.data() + from;
    const char* const end = text.data() + to;
    while (const void* nl =
               p < end ? std::memchr(p, '\n', static_cast<std::size_t>(end - p)) : nullptr) {
        ++count;
        p = static_cast<const char*>(nl) + 1;
    }
    return count;
}

// Where the next CR LF starts at or after `from`; npos when there is none. CR is rare, so
// memchr finds it faster than a search for the pair.
std::size_t find_cr_lf(std::string_view text, std::size_t from) {
    while (from < text.size()) {
        const void* cr = std::memchr(text.data() + from, '\r', text.size() - from);
        if (!cr)
            break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
        if (at + 1 < text.size() && text[at + 1] == '\n')
            return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

// The text with the CR of every CR LF left out.
void drop_cr_before_lf(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = find_cr_lf(text, from)) != std::string_view::npos;) {
        out.append(text.substr(from, at - from));
        from = at + 1;
    }
    out.append(text.substr(from));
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
    std::size_t end;  // before the line ending
};

class Matcher {
  public:
    static Expected<Matcher, WorkspaceError> make(const SearchQuery& query) {
        Matcher m;
        m.regex_ = query.regex;
        if (!query.regex) {
            m.needle_ = std::make_unique<FoldedNeedle>(lower_full(trim_white_space(query.query)));
            return m;
        }
        if (query.query.empty())
            return m;
        RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(false);
        const std::string pattern = unicode_aware_pattern(query.query);
        // The prefilter compiles the expression once more: it is built on a thread of its own
        // beside the matcher's compile, which takes as long.
        Matcher pre;
        std::thread maker([&pre, &pattern, &options] {
            set_current_thread_name("praxle-search");
            pre.make_prefilter(pattern, options);
        });
        struct JoinMaker {
            std::thread& thread;
            ~JoinMaker() {
                if (thread.joinable())
                    thread.join();
            }
        } join_maker{maker};
        Expected<void, WorkspaceError> compiled = m.compile(query.query, pattern, options);
        maker.join();
        if (!compiled)
            return unexpected(std::move(compiled).error());
        m.prefilter_ = std::move(pre.prefilter_);
        m.atoms_ = std::move(pre.atoms_);
        m.atom_order_ = std::move(pre.atom_order_);
        return m;
    }

    bool regex() const { return regex_; }

    // For an expression: false when RE2's prefilter rules out a match in `text` (any bytes;
    // invalid UTF-8 reads as U+FFFD). True when it cannot tell. The strings are looked for
    // longest first, and the look stops once the ones not yet looked for cannot make a match.
    bool may_match(std::string_view text) const {
        if (!prefilter_)
            return true;
        std::vector<int> present(atom_order_.begin(), atom_order_.end());  // or not looked at
        std::vector<int> passed;
        for (std::size_t i = 0; i < atom_order_.size(); ++i) {
            const int atom = atom_order_[i];
            if (atoms_[static_cast<std::size_t>(atom)].next_line(text, 0))
                continue;
            present.erase(std::find(present.begin(), present.end(), atom));
            prefilter_->AllPotentials(present, &passed);
            if (passed.empty())
                return false;
        }
        return true;
    }

    bool empty() const { return regex_ ? !line_re_ && !text_re_ : needle_->empty(); }

    // `text`: valid UTF-8 for an expression; any bytes for plain text. A text with a line feed
    // (a file name can hold one) is matched by the line form of the expression.
    bool matches(std::string_view text) const {
        if (!regex_)
            return needle_->found_in(text);
        const re2::StringPiece piece(text.data(), text.size());
        if (line_re_)
            return RE2::PartialMatch(piece, *line_re_);
        if (text.find('\n') == std::string_view::npos)
            return RE2::PartialMatch(piece, *text_re_);
        return RE2::PartialMatch(piece, line_re_made_->get());
    }

    // Calls `on_line` for each matching line of `text` in order until it returns false. Plain
    // text takes the file's text as it is (any bytes, CR LF line ends); an expression takes
    // valid UTF-8 without CR LF.
    template <class F>
    void scan(std::string_view text, F&& on_line) const {
        if (!regex_) {
            scan_candidates(text, on_line);
        } else if (text_re_) {
            scan_whole_regex(text, on_line);
        } else {
            scan_lines(text, on_line);
        }
    }

  private:
    Expected<void, WorkspaceError> compile(const std::string& as_written,
                                           const std::string& pattern,
                                           const RE2::Options& options) {
        // One compile serves both lines and whole texts where the whole-text form is exact for
        // lines too: a line holds no line feed, so "(?m)" and never_nl change nothing on it.
        if (whole_text_matching_is_exact(pattern)) {
            RE2::Options whole_options = options;
            whole_options.set_never_nl(true);
            auto whole = std::make_unique<RE2>("(?m)" + pattern, whole_options);
            if (whole->ok()) {
                text_re_ = std::move(whole);
                line_re_made_ = std::make_unique<LazyRegex>(pattern, options);
                return {};
            }
        }
        line_re_ = std::make_unique<RE2>(pattern, options);
        if (!line_re_->ok()) {
            // Faults are reported in the expression as written, not in its Unicode form.
            const RE2 written(as_written, options);
            return unexpected(
                WorkspaceError::invalid_search(written.ok() ? line_re_->error() : written.error()));
        }
        return {};
    }

    // The line form of an expression, compiled on first use from any thread.
    class LazyRegex {
      public:
        LazyRegex(std::string pattern, RE2::Options options)
            : pattern_(std::move(pattern)), options_(options) {}
        const RE2& get() const {
            std::call_once(once_, [this] { re_ = std::make_unique<RE2>(pattern_, options_); });
            return *re_;
        }

      private:
        std::string pattern_;
        RE2::Options options_;
        mutable std::once_flag once_;
        mutable std::unique_ptr<RE2> re_;
    };

    // RE2's prefilter gives strings (in lower case) of which a line must hold some for the
    // expression to match it. They are looked for by case class, which joins at least the
    // characters that case-insensitive matching joins.
    void make_prefilter(const std::string& pattern, const RE2::Options& options) {
        auto prefilter = std::make_unique<re2::FilteredRE2>(kMinAtomBytes);
        int id = 0;
        if (prefilter->Add(pattern, options, &id) != RE2::NoError)
            return;
        std::vector<std::string> atoms;
        prefilter->Compile(&atoms);
        if (atoms.empty() || atoms.size() > kMaxAtoms)
            return;  // nothing to look for, or more than it saves
        for (const std::string& atom : atoms)
            atoms_.emplace_back(case_class_form(atom), CaseFolding::CaseClass);
        for (std::size_t i = 0; i < atoms.size(); ++i)
            atom_order_.push_back(static_cast<int>(i));
        std::stable_sort(atom_order_.begin(), atom_order_.end(), [&](int a, int b) {
            return atoms[static_cast<std::size_t>(a)].size() >
                   atoms[static_cast<std::size_t>(b)].size();
        });
        prefilter_ = std::move(prefilter);
    }

    static constexpr int kMinAtomBytes = 2;
    static constexpr std::size_t kMaxAtoms = 16;

    template <class F>
    void scan_candidates(std::string_view text, F& on_line) const {
        std::uint32_t index = 0;
        std::size_t counted = 0;
        for (auto line = needle_->next_line(text, 0); line;
             line = needle_->next_line(text, line->next)) {
            index += static_cast<std::uint32_t>(count_line_feeds(text, counted, line->start));
            counted = line->start;
            if (!on_line(Line{index, line->start, line->end}))
                return;
        }
    }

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
            const std::size_t start = line_start_before(text, from, hit);
            const std::size_t end = line_end_from(text, hit);
            index += static_cast<std::uint32_t>(count_line_feeds(text, counted, start));
            counted = start;
            if (!on_line(Line{index, start, end}))
                return;
            from = end + 1;
        }
    }

    template <class F>
    void scan_whole_regex(std::string_view text, F& on_line) const {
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
    void scan_lines(std::string_view text, F& on_line) const {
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
    std::unique_ptr<FoldedNeedle> needle_;
    std::unique_ptr<RE2> line_re_;  // none when the whole-text form serves lines too
    std::unique_ptr<RE2> text_re_;  // whole-text form, when it is exact
    std::unique_ptr<LazyRegex> line_re_made_;
    std::unique_ptr<re2::FilteredRE2> prefilter_;
    std::vector<FoldedNeedle> atoms_;  // the prefilter's strings, by index
    std::vector<int> atom_order_;      // their indexes, longest string first
};

// A line as reported: invalid UTF-8 as U+FFFD, trimmed, cut to 200 characters.
std::string report_text(std::string_view line) {
    if (!valid_utf8(line)) {
        const std::string repaired = to_utf8_lossy(line);
        return std::string(take_chars(trim_white_space(repaired), kMaxSearchLineChars));
    }
    return std::string(take_chars(trim_white_space(line), kMaxSearchLineChars));
}

constexpr std::size_t kProbeFirstAbove = 32 * 1024;
constexpr std::size_t kSearchBufferAlignment = 4096;

// A file the walk met. Both views are followed by a NUL.
struct FileRef {
    std::string_view path;  // absolute
    std::string_view name;  // its last component
    int folder_fd = -1;     // the open folder holding it, for openat with `name`; or -1
    EntryKind kind = EntryKind::Other;
};

// Reads at most kMaxSearchFileBytes of a regular file into `buffer` (that large) and returns
// how much it read; none when the file cannot be read or is not regular. `too_large` is set when
// it is over the limit (nothing is read then). A binary file may be read only as far as its
// first kBinaryProbeBytes, which tell it.
std::optional<std::size_t> read_search_file(const FileRef& file, char* buffer, bool& too_large,
                                            const ProtectedLinks& links) {
    too_large = false;
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    const UniqueFd fd(file.folder_fd >= 0 ? ::openat(file.folder_fd, file.name.data(), kFlags)
                                          : ::open(file.path.data(), kFlags));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // A protected file under another name is not read.
    if (info.st_nlink > 1 && links.names_protected_file(info.st_dev, info.st_ino))
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > kMaxSearchFileBytes) {
        too_large = true;
        return std::nullopt;
    }
    // A larger file is read in two steps: a binary one ends after the probe for a zero byte.
    // Otherwise one read call for a file of the size it reported: asking one byte more shows
    // the end.
    const std::size_t whole = std::min<std::size_t>(size + 1, kMaxSearchFileBytes);
    const std::size_t first = whole > kProbeFirstAbove ? kBinaryProbeBytes : whole;
    auto read_once = [&](char* at, std::size_t want) {
        ssize_t got;
        do {
            got = ::read(fd.get(), at, want);
        } while (got < 0 && errno == EINTR);
        return got;
    };
    ssize_t got = read_once(buffer, first);
    if (got < 0)
        return std::nullopt;
    std::size_t filled = static_cast<std::size_t>(got);
    if (filled == first && first < whole) {
        if (has_zero_in_probe(std::string_view(buffer, filled)))
            return filled;
        got = read_once(buffer + filled, whole - filled);
        if (got < 0)
            return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    if (filled == size && filled < whole)
        return filled;
    // Grown, shrunk or cut short: read on to the end or the limit.
    auto rest = read_into(fd.get(), buffer + filled, kMaxSearchFileBytes - filled);
    return rest ? std::optional<std::size_t>(filled + *rest) : std::nullopt;
}

// What one file adds to a search, before the caps apply.
struct FileOutcome {
    std::string relative;  // for a path match
    bool path_match = false;
    bool too_large = false;
    std::vector<SearchMatch> lines;  // at most the room it was given
    bool more = false;               // a further matching line follows the last one kept
};

// What every file of one search is looked at with; read-only while the search runs.
struct Plan {
    Matcher matcher;
    std::optional<Glob> glob;
    std::size_t limit = kDefaultSearchResults;
    std::size_t context = 0;
    std::size_t relative_offset = 0;  // where a path below the root becomes relative to it
    // The other names of protected files, asked about files with more than one link.
    std::unique_ptr<ProtectedLinks> links;
};

// A thread's buffers.
struct Scratch {
    struct FreeBuffer {
        void operator()(char* p) const { std::free(p); }
    };
    // Page-aligned: the kernel copies a read into a destination that starts off a page boundary
    // at about half speed, and malloc places a block this large 16 bytes into a page.
    std::unique_ptr<char[], FreeBuffer> buffer{
        static_cast<char*>(std::aligned_alloc(kSearchBufferAlignment, kMaxSearchFileBytes))};
    std::string relative;
    std::string repaired;
    std::string unix_lines;
    std::vector<std::size_t> line_starts;

    Scratch() {
        if (!buffer)
            fatal("the search buffer could not be allocated");
    }
};

// The file's path below the root as valid UTF-8, in the thread's own string: an outcome keeps
// the path only for a path match, and most files give none, so a search allocates and frees
// nothing per file for it.
void relative_path_into(const Plan& plan, const FileRef& file, std::string& relative) {
    const std::string_view below = file.path.substr(plan.relative_offset);
    if (valid_utf8(below)) {
        relative.assign(below);
    } else {
        relative = to_utf8_lossy(below);
    }
}

// A regular file's text whose lines are searched, held in the thread's buffers; none when it
// cannot be read, is binary, or cannot match the expression. Plain text reads the bytes as
// they are; an expression needs valid UTF-8 and lines without the CR of a CR LF.
std::optional<std::string_view> searchable_text(const Plan& plan, const FileRef& file,
                                                Scratch& scratch, FileOutcome& out) {
    const auto read = read_search_file(file, scratch.buffer.get(), out.too_large, *plan.links);
    if (!read)
        return std::nullopt;
    const std::string_view bytes(scratch.buffer.get(), *read);
    if (has_zero_in_probe(bytes))
        return std::nullopt;
    std::string_view text = strip_bom(bytes);
    if (!plan.matcher.regex())
        return text;
    if (!plan.matcher.may_match(text))
        return std::nullopt;
    if (!valid_utf8(text)) {
        scratch.repaired = to_utf8_lossy(text);
        text = scratch.repaired;
    }
    if (find_cr_lf(text, 0) != std::string_view::npos) {
        drop_cr_before_lf(text, scratch.unix_lines);
        text = scratch.unix_lines;
    }
    return text;
}

// The lines around a matching line, for a search that asks for context; the line starts are
// found the first time they are needed.
class ContextLines {
  public:
    ContextLines(std::string_view text, bool raw_lines, std::vector<std::size_t>& line_starts)
        : text_(text), raw_lines_(raw_lines), line_starts_(line_starts) {
        line_starts_.clear();
    }

    void add_around(std::size_t index, std::size_t context, SearchMatch& match) {
        if (line_starts_.empty()) {
            line_starts_.push_back(0);
            for (std::size_t i = 0; (i = line_end_from(text_, i)) + 1 < text_.size();)
                line_starts_.push_back(++i);
        }
        const std::size_t first = index >= context ? index - context : 0;
        const std::size_t last = std::min<std::size_t>(index + context, line_starts_.size() - 1);
        for (std::size_t j = first; j <= last; ++j) {
            if (j == index)
                continue;
            match.context.push_back(
                SearchContextLine{static_cast<std::uint32_t>(j + 1), report_text(line(j))});
        }
    }

  private:
    std::string_view line(std::size_t index) const {
        const std::size_t start = line_starts_[index];
        std::size_t end =
            index + 1 < line_starts_.size() ? line_starts_[index + 1] - 1 : text_.size();
        if (raw_lines_ && end < text_.size() && end > start && text_[end - 1] == '\r')
            --end;
        return text_.substr(start, end - start);
    }

    std::string_view text_;
    bool raw_lines_;
    std::vector<std::size_t>& line_starts_;
};

// Keeps at most `room` of the text's matching lines, with their context.
void collect_lines(const Plan& plan, std::string_view text, const std::string& relative,
                   std::size_t room, Scratch& scratch, FileOutcome& out) {
    ContextLines around(text, !plan.matcher.regex(), scratch.line_starts);
    const std::size_t context = plan.context;
    plan.matcher.scan(text, [&](const Line& line) {
        if (out.lines.size() >= room) {
            out.more = true;
            return false;
        }
        SearchMatch match{.path = relative,
                          .line = line.index + 1,
                          .text = report_text(text.substr(line.start, line.end - line.start))};
        if (context > 0)
            around.add_around(line.index, context, match);
        out.lines.push_back(std::move(match));
        return true;
    });
}

// Looks at one file the walk met and counted: its path, then (unless it is protected, too large,
// unreadable or binary) its lines, keeping at most `room` matching lines.
void examine_file(const Plan& plan, const FileRef& file, std::size_t room, Scratch& scratch,
                  FileOutcome& out) {
    if (file.path.size() <= plan.relative_offset)
        return;
    std::string& relative = scratch.relative;
    relative_path_into(plan, file, relative);
    if (plan.glob && !plan.glob->matches(relative))
        return;
    out.path_match = plan.matcher.matches(relative);
    if (out.path_match)
        out.relative = relative;
    if (protection_reason(relative))
        return;
    // Content only from regular files: a FIFO or device is never opened.
    if (file.kind != EntryKind::File)
        return;
    if (const auto text = searchable_text(plan, file, scratch, out))
        collect_lines(plan, *text, relative, room, scratch, out);
}

// The caps applied to the files' outcomes in walk order.
class Collector {
  public:
    explicit Collector(std::size_t limit) : limit_(limit) {}

    bool stopped() const { return stopped_; }
    std::size_t total() const { return path_matches_.size() + line_matches_.size(); }

    // Counts the next file the walk met; false (and the search is over) when the file cap or
    // the result limit stops the walk before it.
    bool admit() {
        if (++files_seen_ > kMaxSearchFiles || full()) {
            stop();
            return false;
        }
        return true;
    }

    void take(FileOutcome&& outcome) {
        if (outcome.path_match) {
            const std::string& relative = outcome.relative;
            path_matches_.push_back(SearchMatch{.path = relative, .text = relative});
        }
        if (outcome.too_large)
            ++result_.too_large;
        for (SearchMatch& match : outcome.lines) {
            if (full()) {
                stop();
                return;
            }
            line_matches_.push_back(std::move(match));
        }
        // The room a file gets never goes past the limit, so a further line finds it full.
        if (outcome.more)
            stop();
    }

    SearchResult finish() && {
        result_.matches = std::move(path_matches_);
        result_.matches.insert(result_.matches.end(),
                               std::make_move_iterator(line_matches_.begin()),
                               std::make_move_iterator(line_matches_.end()));
        return std::move(result_);
    }

  private:
    bool full() const { return total() >= limit_; }
    void stop() {
        result_.truncated = true;
        stopped_ = true;
    }

    std::size_t limit_;
    std::size_t files_seen_ = 0;
    bool stopped_ = false;
    SearchResult result_;
    std::vector<SearchMatch> path_matches_;
    std::vector<SearchMatch> line_matches_;
};

// One thread: the walker's items in order, each file looked at as it comes.
SearchResult search_in_order(const fs::path& root, const Plan& plan) {
    Collector collector(plan.limit);
    Scratch scratch;
    WorkspaceWalker walker = build_workspace_walker(root, root);
    while (const WalkItem* item = walker.next()) {
        if (item->error != 0 || item->depth == 0)
            continue;
        if (item->kind == EntryKind::Dir || item->kind == EntryKind::Symlink)
            continue;
        if (!collector.admit())
            break;
        FileOutcome outcome;
        examine_file(plan,
                     FileRef{.path = item->path,
                             .name = item->name,
                             .folder_fd = item->folder_fd,
                             .kind = item->kind},
                     plan.limit - collector.total(), scratch, outcome);
        collector.take(std::move(outcome));
        if (collector.stopped())
            break;
    }
    return std::move(collector).finish();
}

// Threads that help searches, started when a search first needs them and kept for later ones:
// a thread that ends hands its stack back to the system, which stops every other thread of the
// process for a moment, and starting one each time costs too. A search hands out slots, each run
// by one helper; slots no helper has taken yet are withdrawn when the search ends.
class SearchHelpers {
  public:
    static constexpr unsigned kMaxHelpers = 11;

    struct Batch {
        std::function<void()> task;
        unsigned running = 0;  // under the helpers' mutex
        std::condition_variable idle;
    };

    static SearchHelpers& shared() {
        // Never destroyed: its threads wait for work until the process ends.
        static SearchHelpers* const helpers = new SearchHelpers;
        return *helpers;
    }

    void start(Batch& batch, unsigned slots) {
        {
            const std::lock_guard lock(mutex_);
            for (unsigned i = 0; i < slots; ++i)
                queue_.push_back(&batch);
            while (threads_ < kMaxHelpers && threads_ - busy_ < queue_.size()) {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            }
        }
        wake_.notify_all();
    }

    // Runs `chore` on a helper when one is free, after the searches' slots.
    void later(std::function<void()> chore) {
        {
            const std::lock_guard lock(mutex_);
            chores_.push_back(std::move(chore));
            if (threads_ < kMaxHelpers && threads_ - busy_ < queue_.size() + chores_.size()) {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            }
        }
        wake_.notify_one();
    }

    // Withdraws the batch's waiting slots and waits for those that run.
    void finish(Batch& batch) {
        std::unique_lock lock(mutex_);
        std::erase(queue_, &batch);
        batch.idle.wait(lock, [&] { return batch.running == 0; });
    }

  private:
    void serve() {
        set_current_thread_name("praxle-search");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty() || !chores_.empty(); });
            if (queue_.empty()) {
                std::function<void()> chore = std::move(chores_.front());
                chores_.pop_front();
                ++busy_;
                lock.unlock();
                chore();
                chore = nullptr;
                lock.lock();
                --busy_;
                continue;
            }
            Batch* batch = queue_.front();
            queue_.pop_front();
            ++batch->running;
            ++busy_;
            lock.unlock();
            batch->task();
            lock.lock();
            --busy_;
            if (--batch->running == 0)
                batch->idle.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Batch*> queue_;
    std::deque<std::function<void()>> chores_;
    unsigned threads_ = 0;
    unsigned busy_ = 0;
};

// Several threads: folders are read and files looked at as tasks, the earliest in walk order
// first, and the outcomes are collected in walk order as soon as all before them are in, so the
// result is the one-thread result. Once the caps end the search, what is left is dropped.
// Folders can be read before the plan's matcher is made: files wait for it (matcher_made).
class ParallelSearch {
  public:
    ParallelSearch(const fs::path& root, Plan& plan, unsigned threads, bool matcher_ready)
        : plan_(plan), collector_(plan.limit), threads_(threads), matcher_ready_(matcher_ready) {
        WalkStart start = walk_start(root, root, IgnoreEnvironment::from_process());
        global_ = std::move(start.global);
        root_.path = root.native();
        root_.above = std::move(start.above);
        cursor_.push_back({&root_, 0});
        std::vector<Task> first{Task{.node = &root_, .kind = Task::Read}};
        push(first);
    }

    // `start_at_once`: every thread from the start; otherwise the calling thread works alone
    // until the search has taken long enough for more threads to pay.
    SearchResult run(bool start_at_once) {
        // Every buffer is made on the calling thread, in its arena, and kept with the search
        // until it is freed (see free_later).
        std::vector<std::unique_ptr<Scratch>>& scratch = scratch_;
        scratch.push_back(std::make_unique<Scratch>());
        const unsigned helpers = std::min(threads_ - 1, SearchHelpers::kMaxHelpers);
        std::atomic<unsigned> next_scratch{1};
        SearchHelpers::Batch batch;
        batch.task = [&] {
            work(*scratch[next_scratch.fetch_add(1, std::memory_order_relaxed)], nullptr);
        };
        bool started = false;
        unsigned given = 0;
        // Up to `count` helpers in all; the buffers are all made before the first one starts.
        auto start_helpers = [&](unsigned count) {
            if (!started) {
                for (unsigned i = 0; i < helpers; ++i)
                    scratch.push_back(std::make_unique<Scratch>());
                started = true;
            }
            count = std::min(count, helpers);
            if (count > given) {
                SearchHelpers::shared().start(batch, count - given);
                given = count;
            }
        };
        if (start_at_once) {
            start_helpers(helpers);
            work(*scratch[0], nullptr);
        } else {
            work(*scratch[0], start_helpers);
        }
        if (started)
            SearchHelpers::shared().finish(batch);
        used_helpers_ = started;
        return std::move(collector_).finish();
    }

    // Whether helpers took part: only then is what it leaves worth freeing on one of them.
    bool used_helpers() const { return used_helpers_; }

    // Hands in the matcher made on another thread; a failure ends the search.
    void matcher_made(Expected<Matcher, WorkspaceError>&& made) {
        {
            const std::lock_guard lock(queue_mutex_);
            if (made) {
                plan_.matcher = std::move(*made);
                matcher_ready_ = true;
            } else {
                stopped_.store(true, std::memory_order_relaxed);
                done_ = true;
            }
        }
        queue_ready_.notify_all();
    }

  private:
    struct Node;
    struct Slot {
        FolderEntry entry{};
        std::unique_ptr<Node> folder;  // for a folder; else a file
        FileOutcome outcome{};
        bool ready = false;  // the file's outcome is in
    };
    // An open folder descriptor, shared by the tasks that open entries below it.
    struct HeldFd {
        HeldFd(UniqueFd held, std::atomic<int>* open) : fd(std::move(held)), count(open) {}
        HeldFd(const HeldFd&) = delete;
        HeldFd& operator=(const HeldFd&) = delete;
        UniqueFd fd;
        std::atomic<int>* count;
        ~HeldFd() {
            if (fd)
                count->fetch_sub(1, std::memory_order_relaxed);
        }
    };
    struct Node {
        std::string path;
        std::vector<std::uint32_t> key;            // its place in walk order
        std::shared_ptr<const FolderRules> above;  // the rules of the folder holding it
        std::shared_ptr<HeldFd> parent_fd;         // until it is read
        // Filled in by its read:
        std::string names;
        std::vector<Slot> slots;
        bool read = false;  // under merge_mutex_
    };
    struct Task {
        std::vector<std::uint32_t> key;
        Node* node = nullptr;
        enum Kind : std::uint8_t { Read, Files } kind = Read;
        std::size_t first = 0, last = 0;  // the slots of a Files task
        std::shared_ptr<HeldFd> fd;       // the folder of a Files task

        bool operator>(const Task& other) const { return key > other.key; }
    };

    static constexpr std::size_t kFilesPerTask = 8;
    // Folders kept open at once for opening their entries by name; past that, by path.
    static constexpr int kMaxOpenFolders = 256;
    // How long a search runs before helpers join it, and how many in all from then on: a few
    // soon, the rest once it is clearly long (on a busy machine, many threads for a short search
    // cost more than they save).
    struct Stage {
        std::chrono::microseconds after;
        unsigned helpers;
    };
    static constexpr Stage kStages[] = {{std::chrono::microseconds(1500), 3},
                                        {std::chrono::microseconds(8000), 11}};

    // A folder's tasks go in at once, under one lock; the lock is held for moves only.
    void push(std::vector<Task>& tasks) {
        if (tasks.empty())
            return;
        {
            const std::lock_guard lock(queue_mutex_);
            for (Task& task : tasks) {
                auto& to = task.kind == Task::Read ? reads_ : files_;
                to.push_back(std::move(task));
                std::push_heap(to.begin(), to.end(), std::greater<>{});
            }
        }
        if (tasks.size() == 1) {
            queue_ready_.notify_one();
        } else {
            queue_ready_.notify_all();
        }
        tasks.clear();
    }

    // Under queue_mutex_: whether a task can be taken, and the earliest that can.
    bool can_take() const { return !reads_.empty() || (matcher_ready_ && !files_.empty()); }
    Task take() {
        auto& from = reads_.empty() || (matcher_ready_ && !files_.empty() &&
                                        files_.front().key < reads_.front().key)
                         ? files_
                         : reads_;
        std::pop_heap(from.begin(), from.end(), std::greater<>{});
        Task task = std::move(from.back());
        from.pop_back();
        return task;
    }

    template <class StartHelpers>
    void work(Scratch& scratch, StartHelpers start_helpers) {
        const auto began = std::chrono::steady_clock::now();
        std::size_t stage = 0;
        std::string path;
        for (;;) {
            Task task;
            {
                std::unique_lock lock(queue_mutex_);
                queue_ready_.wait(lock, [&] { return done_ || can_take(); });
                if (done_)
                    return;
                task = take();
            }
            if (task.kind == Task::Read) {
                read(*task.node);
            } else {
                look_at(task, scratch, path);
            }
            if constexpr (!std::is_same_v<StartHelpers, std::nullptr_t>) {
                if (stage < std::size(kStages) &&
                    std::chrono::steady_clock::now() - began >= kStages[stage].after) {
                    std::unique_lock lock(queue_mutex_);
                    if (!done_) {
                        lock.unlock();
                        start_helpers(kStages[stage].helpers);
                    }
                    ++stage;
                }
            }
        }
    }

    void read(Node& node) {
        const bool keep_open =
            open_folders_.fetch_add(1, std::memory_order_relaxed) < kMaxOpenFolders;
        if (!keep_open)
            open_folders_.fetch_sub(1, std::memory_order_relaxed);
        FolderListing listing = read_folder(
            node.path, node.parent_fd ? node.parent_fd->fd.get() : -1, node.above, keep_open);
        node.parent_fd.reset();
        if (keep_open && !listing.fd)
            open_folders_.fetch_sub(1, std::memory_order_relaxed);
        std::shared_ptr<HeldFd> fd;
        if (listing.fd)
            fd = std::make_shared<HeldFd>(std::move(listing.fd), &open_folders_);
        if (listing.error == 0) {
            std::string path;
            for (const FolderEntry& entry : listing.entries) {
                const std::string_view name = listing.name(entry);
                if (never_walked(name) || entry.kind == EntryKind::Symlink)
                    continue;
                path.assign(node.path);
                if (!path.ends_with('/'))
                    path.push_back('/');
                path.append(name);
                const bool is_dir = entry.kind == EntryKind::Dir;
                if (ignored_by(*listing.rules, global_.get(), path, is_dir))
                    continue;
                Slot& slot = node.slots.emplace_back();
                slot.entry = entry;
                if (is_dir) {
                    slot.folder = std::make_unique<Node>();
                    slot.folder->path = path;
                    slot.folder->above = listing.rules;
                    slot.folder->parent_fd = fd;
                }
            }
            node.names = std::move(listing.names);
            // Tasks in walk order: each folder, and each run of files in pieces.
            std::vector<Task> tasks;
            for (std::size_t i = 0; i < node.slots.size();) {
                auto key = node.key;
                key.push_back(static_cast<std::uint32_t>(i));
                if (Node* folder = node.slots[i].folder.get()) {
                    folder->key = key;
                    tasks.push_back(
                        Task{.key = std::move(key), .node = folder, .kind = Task::Read});
                    ++i;
                    continue;
                }
                std::size_t end = i + 1;
                while (end < node.slots.size() && end - i < kFilesPerTask &&
                       !node.slots[end].folder)
                    ++end;
                tasks.push_back(Task{.key = std::move(key),
                                     .node = &node,
                                     .kind = Task::Files,
                                     .first = i,
                                     .last = end,
                                     .fd = fd});
                i = end;
            }
            push(tasks);
        }
        const std::lock_guard lock(merge_mutex_);
        node.read = true;
        advance();
    }

    void look_at(const Task& task, Scratch& scratch, std::string& path) {
        Node& node = *task.node;
        const int folder_fd = task.fd ? task.fd->fd.get() : -1;
        for (std::size_t i = task.first; i < task.last; ++i) {
            if (stopped_.load(std::memory_order_relaxed))
                break;
            Slot& slot = node.slots[i];
            const std::string_view name(node.names.data() + slot.entry.name_offset,
                                        slot.entry.name_length);
            path.assign(node.path);
            if (!path.ends_with('/'))
                path.push_back('/');
            const std::size_t name_at = path.size();
            path.append(name);
            examine_file(plan_,
                         FileRef{.path = path,
                                 .name = std::string_view(path).substr(name_at),
                                 .folder_fd = folder_fd,
                                 .kind = slot.entry.kind},
                         plan_.limit, scratch, slot.outcome);
        }
        const std::lock_guard lock(merge_mutex_);
        for (std::size_t i = task.first; i < task.last; ++i)
            node.slots[i].ready = true;
        advance();
    }

    // Collects what is in, in walk order, as far as it goes. Under merge_mutex_.
    void advance() {
        while (!collector_.stopped() && !cursor_.empty()) {
            auto& [node, next] = cursor_.back();
            if (!node->read)
                return;
            if (next == node->slots.size()) {
                cursor_.pop_back();
                continue;
            }
            Slot& slot = node->slots[next];
            if (slot.folder) {
                ++next;
                cursor_.push_back({slot.folder.get(), 0});
                continue;
            }
            if (!slot.ready)
                return;
            ++next;
            if (!collector_.admit())
                break;
            collector_.take(std::move(slot.outcome));
        }
        stopped_.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard lock(queue_mutex_);
            done_ = true;
        }
        queue_ready_.notify_all();
    }

    Plan& plan_;
    std::shared_ptr<const IgnoreRules> global_;
    Node root_;
    Collector collector_;
    std::vector<std::pair<Node*, std::size_t>> cursor_;  // where collecting goes on
    unsigned threads_;
    std::vector<std::unique_ptr<Scratch>> scratch_;  // the threads' buffers
    bool used_helpers_ = false;
    std::atomic<int> open_folders_{0};
    std::atomic<bool> stopped_{false};

    std::mutex merge_mutex_;
    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    // Heaps with the earliest task in walk order at the front.
    std::vector<Task> reads_;  // folders to read
    std::vector<Task> files_;  // runs of files to look at, once the matcher is ready
    bool matcher_ready_;       // under queue_mutex_
    bool done_ = false;        // under queue_mutex_
};

unsigned search_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1U, 12U);
}

// Everything but the matcher, which `plan` already holds or is given later.
Expected<void, WorkspaceError> fill_plan(Plan& plan, const fs::path& root,
                                         const SearchQuery& query) {
    if (query.glob && !is_blank(*query.glob)) {
        auto compiled = Glob::compile(trim_white_space(*query.glob));
        if (!compiled)
            return unexpected(WorkspaceError::invalid_search(compiled.error()));
        plan.glob = std::move(*compiled);
    }
    plan.limit = query.max_results
                     ? std::clamp<std::uint32_t>(*query.max_results, 1, kMaxSearchResults)
                     : kDefaultSearchResults;
    plan.context = std::min(query.context, kMaxSearchContextLines);
    const std::string& root_text = root.native();
    plan.relative_offset = root_text.ends_with('/') ? root_text.size() : root_text.size() + 1;
    plan.links = std::make_unique<ProtectedLinks>(root);
    return {};
}

// A search on several threads with what it leaves behind: its folders, the files' outcomes, the
// buffers and the plan.
struct ParallelRun {
    Plan plan;
    std::optional<ParallelSearch> search;
};

// Freeing a whole walk's folders and outcomes takes milliseconds, mostly memory that helpers
// allocated; a helper frees it once the result is out.
void free_later(std::unique_ptr<ParallelRun> run) {
    SearchHelpers::shared().later(
        [run = std::shared_ptr<ParallelRun>(std::move(run))]() mutable { run.reset(); });
}

// An expression compiles on a thread of its own while the folders are read, which takes about
// as long; files are looked at once it is made. A faulty query is reported as on one thread:
// the expression's fault first, then the glob's.
Expected<SearchResult, WorkspaceError> search_in_parallel(const fs::path& root,
                                                          const SearchQuery& query,
                                                          unsigned threads, bool start_at_once) {
    auto run = std::make_unique<ParallelRun>();
    Plan& plan = run->plan;
    const bool compile_meanwhile = query.regex && !query.query.empty();
    if (!compile_meanwhile)
        plan.matcher = TRY(Matcher::make(query));
    if (auto filled = fill_plan(plan, root, query); !filled) {
        if (compile_meanwhile)
            TRY(Matcher::make(query));
        return unexpected(std::move(filled).error());
    }
    if (!compile_meanwhile && plan.matcher.empty())
        return SearchResult{};
    ParallelSearch& search = run->search.emplace(root, plan, threads, !compile_meanwhile);
    std::optional<WorkspaceError> failure;
    std::thread compiler;
    if (compile_meanwhile) {
        compiler = std::thread([&] {
            set_current_thread_name("praxle-search");
            auto made = Matcher::make(query);
            if (!made)
                failure = made.error();
            search.matcher_made(std::move(made));
        });
    }
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable())
                thread.join();
        }
    } join{compiler};
    SearchResult result = search.run(start_at_once);
    if (compiler.joinable())
        compiler.join();
    if (search.used_helpers())
        free_later(std::move(run));
    if (failure)
        return unexpected(std::move(*failure));
    return result;
}

Expected<SearchResult, WorkspaceError> run_search(const fs::path& root, const SearchQuery& query,
                                                  unsigned threads, bool start_at_once) {
    if (threads > 1)
        return search_in_parallel(root, query, threads, start_at_once);
    Plan plan{.matcher = TRY(Matcher::make(query))};
    TRY(fill_plan(plan, root, query));
    if (plan.matcher.empty())
        return SearchResult{};
    return search_in_order(root, plan);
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
    return run_search(root, query, search_threads(), false);
}

Expected<SearchResult, WorkspaceError> search_workspace_threads(const fs::path& root,
                                                                const SearchQuery& query,
                                                                unsigned threads) {
    return run_search(root, query, threads, true);
}

}  // namespace praxle::workspace
