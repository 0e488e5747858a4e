// The checks of the file changes a worker proposes: exact replacements in the job's input
// texts (documentation only, for write_docstrings), owned paths and whole new files.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "praxle/agent/edits.hpp"
#include "praxle/agent/paths.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/listing.hpp"

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOldTextShownChars = 40;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

char32_t char_at(std::string_view text, std::size_t pos) {
    return decode_char(text, pos);
}

bool is_directive_line(const CommentSyntax& syntax, std::string_view line) {
    for (const std::string& prefix : syntax.directive_comments) {
        if (line.starts_with(prefix))
            return true;
    }
    if (syntax.first_line_markers.empty())
        return false;
    std::string reduced;
    for (std::size_t pos = 0; pos < line.size();) {
        const char32_t c = decode_char(line, pos);
        if (!is_white_space(c))
            append_utf8(reduced, c);
    }
    reduced = lower_full(reduced);
    return std::ranges::any_of(syntax.first_line_markers, [&](const std::string& marker) {
        return contains(reduced, marker);
    });
}

// A "--" comment line: after its run of hyphens it ends, or white space, a letter or a digit
// follows.
bool is_dash_comment(std::string_view line) {
    if (!line.starts_with("--"))
        return false;
    const std::size_t end = line.find_first_not_of('-');
    if (end == std::string_view::npos)
        return true;
    const char32_t next = char_at(line, end);
    return is_white_space(next) || is_alphanumeric(next);
}

struct BlockPair {
    std::string_view open;
    std::string_view close;
};

std::vector<BlockPair> block_pairs(const CommentSyntax& syntax) {
    std::vector<BlockPair> pairs;
    if (syntax.c_block)
        pairs.push_back({"/*", "*/"});
    if (syntax.triple_quoted) {
        pairs.push_back({"\"\"\"", "\"\"\""});
        pairs.push_back({"'''", "'''"});
    }
    if (syntax.extra_block)
        pairs.push_back({syntax.extra_block->first, syntax.extra_block->second});
    return pairs;
}

// The state of a scan over documentation lines: outside any block comment, inside the block of
// pairs[i] (i >= 0), or failed (a line that is not documentation).
constexpr int kOutside = -1;
constexpr int kFailed = -2;

// One line of a documentation scan: the state after it.
int comment_line_step(const CommentSyntax& syntax, const std::vector<BlockPair>& pairs,
                      std::string_view raw, int state) {
    const std::string_view line = trim_white_space(raw);
    if (!line.empty() && is_directive_line(syntax, line))
        return kFailed;  // a directive is never documentation
    if (state >= 0) {
        const BlockPair& inside = pairs[static_cast<std::size_t>(state)];
        const bool same = inside.open == inside.close;
        const auto close = line.find(inside.close);
        if (close == std::string_view::npos)
            return !same && contains(line, inside.open) ? kFailed : state;
        if (!same && contains(line.substr(0, close), inside.open))
            return kFailed;
        return is_blank(line.substr(close + inside.close.size())) ? kOutside : kFailed;
    }
    if (line.empty())
        return kOutside;
    if (syntax.hash_line && (line == "#" || line.starts_with("# ") || line.starts_with("##")) &&
        !line.ends_with('\\'))
        return kOutside;
    if (syntax.slash_line && line.starts_with("//") && !line.ends_with('\\'))
        return kOutside;
    if (syntax.dash_line == DashLine::Yes && is_dash_comment(line))
        return kOutside;
    const auto pair =
        std::ranges::find_if(pairs, [&](const BlockPair& p) { return line.starts_with(p.open); });
    if (pair == pairs.end())
        return kFailed;
    const bool same = pair->open == pair->close;
    const std::string_view after = line.substr(pair->open.size());
    const auto close = after.find(pair->close);
    if (close != std::string_view::npos) {
        if (!same && contains(after.substr(0, close), pair->open))
            return kFailed;
        return is_blank(after.substr(close + pair->close.size())) ? kOutside : kFailed;
    }
    if (!same && contains(after, pair->open))
        return kFailed;
    return static_cast<int>(pair - pairs.begin());
}

// The lines of a text between its line feeds (an empty last line after a final one).
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = text;;) {
        const auto cut = rest.find('\n');
        lines.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        rest = rest.substr(cut + 1);
    }
    return lines;
}

// Whether every line of `text` is documentation: comment lines, blank lines and whole block
// comments. With `last_line_blank` the line after the last "\n" must be blank and is left out.
bool only_comment_lines(std::string_view text, bool last_line_blank, const CommentSyntax& syntax) {
    std::vector<std::string_view> lines = split_lines(text);
    if (last_line_blank) {
        if (!is_blank(lines.back()))
            return false;
        lines.pop_back();
    }
    const std::vector<BlockPair> pairs = block_pairs(syntax);
    int state = kOutside;
    for (std::string_view line : lines) {
        state = comment_line_step(syntax, pairs, line, state);
        if (state == kFailed)
            return false;
    }
    return state == kOutside;
}

// only_comment_lines of every start and every end of one text cut at its line feeds, each
// answered in constant time after one pass per block state: a new text may hold the old one
// thousands of times, and each place is tried.
class CommentLineTable {
  public:
    CommentLineTable(std::string_view text, const CommentSyntax& syntax)
        : syntax_(syntax), pairs_(block_pairs(syntax)), text_(text), lines_(split_lines(text)) {
        std::size_t offset = 0;
        for (std::string_view line : lines_) {
            starts_.push_back(offset);
            offset += line.size() + 1;
        }
        const std::size_t states = pairs_.size() + 1;
        forward_.assign(lines_.size() + 1, kOutside);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            forward_[i + 1] = forward_[i] == kFailed
                                  ? kFailed
                                  : comment_line_step(syntax_, pairs_, lines_[i], forward_[i]);
        backward_.assign((lines_.size() + 1) * states, false);
        backward_[lines_.size() * states] = true;  // outside at the end
        for (std::size_t i = lines_.size(); i-- > 0;) {
            for (std::size_t s = 0; s < states; ++s) {
                const int next =
                    comment_line_step(syntax_, pairs_, lines_[i], static_cast<int>(s) - 1);
                backward_[i * states + s] =
                    next != kFailed &&
                    backward_[(i + 1) * states + static_cast<std::size_t>(next + 1)];
            }
        }
    }

    // The index of the line starting at `offset`, or none when no line starts there.
    std::optional<std::size_t> line_at(std::size_t offset) const {
        const auto it = std::ranges::lower_bound(starts_, offset);
        if (it == starts_.end() || *it != offset)
            return std::nullopt;
        return static_cast<std::size_t>(it - starts_.begin());
    }
    // only_comment_lines(text[0, start of line `index`) + blank, true).
    bool lines_before(std::size_t index) const { return forward_[index] == kOutside; }
    // only_comment_lines(text[offset, end), false) for any offset.
    bool lines_from(std::size_t offset) const {
        const auto it = std::ranges::upper_bound(starts_, offset);
        const auto index = static_cast<std::size_t>(it - starts_.begin()) - 1;
        const std::size_t states = pairs_.size() + 1;
        if (offset == starts_[index])
            return backward_[index * states];
        const std::string_view part =
            text_.substr(offset, starts_[index] + lines_[index].size() - offset);
        const int next = comment_line_step(syntax_, pairs_, part, kOutside);
        return next != kFailed &&
               backward_[(index + 1) * states + static_cast<std::size_t>(next + 1)];
    }

  private:
    const CommentSyntax& syntax_;
    std::vector<BlockPair> pairs_;
    std::string_view text_;
    std::vector<std::string_view> lines_;
    std::vector<std::size_t> starts_;
    std::vector<int> forward_;    // the state after the first i lines
    std::vector<bool> backward_;  // [i * states + state + 1]: lines i.. from that state end outside
};

std::size_t count_triple_quotes(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 3 <= text.size();) {
        const std::string_view three = text.substr(i, 3);
        if (three == "\"\"\"" || three == "'''") {
            ++count;
            i += 3;
        } else {
            ++i;
        }
    }
    return count;
}

// The offset just past `close` from `from` on, a backslash skipping the character after it;
// npos when it never closes.
std::size_t skip_past(std::string_view text, std::size_t from, std::string_view close) {
    for (std::size_t i = from; i < text.size();) {
        if (text[i] == '\\') {
            i += 2;
            continue;
        }
        if (text.substr(i).starts_with(close))
            return i + close.size();
        ++i;
    }
    return std::string_view::npos;
}

// Whether lines inserted at byte `p` of `file` would land inside a string or an open bracket.
bool insertion_point_unsafe(std::string_view file, std::size_t p, const CommentSyntax& syntax,
                            std::string_view old_text, std::string_view new_text) {
    std::vector<char> stack;
    std::size_t i = 0;
    while (i < p) {
        const std::string_view rest = file.substr(i);
        // Block comments: inserting inside one is safe.
        auto block = [&](std::string_view open, std::string_view close) -> std::optional<bool> {
            if (!rest.starts_with(open))
                return std::nullopt;
            const std::size_t end = skip_past(file, i + open.size(), close);
            if (end == std::string_view::npos || end > p)
                return true;
            i = end;
            return false;
        };
        if (syntax.extra_block) {
            if (auto inside = block(syntax.extra_block->first, syntax.extra_block->second)) {
                if (*inside)
                    return false;
                continue;
            }
        }
        if ((syntax.hash_line && rest.starts_with('#')) ||
            (syntax.slash_line && rest.starts_with("//")) ||
            (syntax.dash_line == DashLine::Yes && rest.starts_with("--"))) {
            const std::size_t end = file.find('\n', i);
            if (end == std::string_view::npos || end >= p)
                break;  // inside a line comment: the brackets decide
            i = end;
            continue;
        }
        if (syntax.c_block) {
            if (auto inside = block("/*", "*/")) {
                if (*inside)
                    return false;
                continue;
            }
        }
        std::string_view quote;
        if (rest.starts_with("\"\"\"") || rest.starts_with("'''"))
            quote = rest.substr(0, 3);
        else if (rest.starts_with('"') || rest.starts_with('`'))
            quote = rest.substr(0, 1);
        else if (rest.starts_with('\'')) {
            const std::size_t line_end = std::min(rest.find('\n'), rest.size());
            if (rest.substr(1, line_end - 1).find('\'') != std::string_view::npos)
                quote = rest.substr(0, 1);
        }
        if (!quote.empty()) {
            const std::size_t end = skip_past(file, i + quote.size(), quote);
            if (end == std::string_view::npos || end > p)
                return true;  // inside a string or literal
            i = end;
            continue;
        }
        const char c = file[i];
        if (c == '(' || c == '[' || c == '{')
            stack.push_back(c);
        else if ((c == ')' || c == ']' || c == '}') && !stack.empty())
            stack.pop_back();
        ++i;
    }
    if (stack.empty())
        return false;
    if (stack.back() == '{')
        return count_triple_quotes(new_text) > count_triple_quotes(old_text);
    return true;
}

// The offset just past the last line at the top of the file that must stay first.
std::size_t directive_end(std::string_view file, const CommentSyntax& syntax) {
    std::size_t end = 0;
    bool first = true;
    for (std::size_t start = 0; start < file.size();) {
        const auto cut = file.find('\n', start);
        const std::size_t next = cut == std::string_view::npos ? file.size() : cut + 1;
        const std::string_view line = trim_white_space(
            file.substr(start, (cut == std::string_view::npos ? file.size() : cut) - start));
        const bool shebang =
            first && line.size() >= 2 && line.starts_with("#!") && !line.starts_with("#![");
        first = false;
        if (shebang) {
            end = next;
        } else if (syntax.hash_line && line.starts_with('#')) {
            if (is_directive_line(syntax, line))
                end = next;
        } else {
            break;
        }
        start = next;
    }
    return end;
}

std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return floor_char_boundary(a, n);
}

// Comment lines around the old text kept whole inside the new one (where the old text sits at
// `indent`, its line ending or not at `ends_at_line_end`); 0 when they are, the split point.
std::optional<std::size_t> comments_around(std::string_view old_text, std::string_view new_text,
                                           std::string_view indent, bool ends_at_line_end,
                                           const CommentSyntax& syntax) {
    const CommentLineTable lines(new_text, syntax);
    for (std::size_t from = 0;;) {
        const std::size_t u = new_text.find(old_text, from);
        if (u == std::string_view::npos)
            return std::nullopt;
        from = ceil_char_boundary(new_text, u + 1);  // overlapping occurrences count
        // Comment lines before it, then the indentation the match has in the file.
        if (u != 0) {
            if (!is_blank(indent) || u < indent.size() + 1)
                continue;
            const std::size_t line = u - indent.size();
            if (new_text[line - 1] != '\n' || new_text.substr(line, indent.size()) != indent)
                continue;
            if (!lines.lines_before(*lines.line_at(line)))
                continue;
        }
        const std::size_t end = u + old_text.size();
        bool after_ok = end == new_text.size();
        if (!after_ok && old_text.ends_with('\n'))
            after_ok = new_text.ends_with('\n') && lines.lines_from(end);
        else if (!after_ok)
            after_ok = ends_at_line_end && lines.lines_from(end);
        if (after_ok)
            return 0;
    }
}

// Comment lines put between two lines of the old text: where they go in, if they are.
std::optional<std::size_t> comments_between(std::string_view old_text, std::string_view new_text,
                                            const CommentSyntax& syntax) {
    if (new_text.size() <= old_text.size())
        return std::nullopt;
    // Only a split inside both the common start and the common end can succeed.
    std::size_t same_start = 0;
    while (same_start < old_text.size() && old_text[same_start] == new_text[same_start])
        ++same_start;
    std::size_t same_end = 0;
    while (same_end < old_text.size() &&
           old_text[old_text.size() - 1 - same_end] == new_text[new_text.size() - 1 - same_end])
        ++same_end;
    const std::size_t first = old_text.size() - same_end;
    for (std::size_t nl = old_text.find('\n', first == 0 ? 0 : first - 1);
         nl != std::string_view::npos && nl < same_start; nl = old_text.find('\n', nl + 1)) {
        if (nl + 1 == old_text.size())
            break;
        const std::size_t k = nl + 1;
        const std::string_view head = trim_end_white_space(old_text.substr(0, k));
        if (head.ends_with('\\'))
            continue;
        const std::string_view tail = old_text.substr(k);
        if (!new_text.starts_with(old_text.substr(0, k)) || !new_text.ends_with(tail))
            continue;
        const std::string_view middle = new_text.substr(k, new_text.size() - tail.size() - k);
        if (only_comment_lines(middle, true, syntax))
            return k;
    }
    return std::nullopt;
}

// The documentation-only rule for one replacement of `old_text` (once in `file`, at `at`).
Expected<void, std::string> check_documentation_only(std::string_view file, std::size_t at,
                                                     std::string_view old_text,
                                                     std::string_view new_text,
                                                     const std::string& path) {
    const std::size_t line_start = [&] {
        const auto nl = file.rfind('\n', at == 0 ? 0 : at - 1);
        return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
    }();
    const std::string_view indent = file.substr(line_start, at - line_start);
    const std::size_t match_end = at + old_text.size();
    const bool ends_at_line_end =
        match_end == file.size() || file[match_end] == '\n' || file[match_end] == '\r';

    const CommentSyntax syntax = comment_syntax_for_path(path);
    if (syntax.unknown())
        return unexpected("Praxle does not know how comments are written in " + path +
                          ", so it can't tell that a replacement only adds documentation");
    const std::string changes_code =
        "a replacement in " + path + " changes code, not only documentation";

    std::optional<std::size_t> split =
        comments_around(old_text, new_text, indent, ends_at_line_end, syntax);
    if (!split)
        split = comments_between(old_text, new_text, syntax);
    const std::size_t insert_at = at + common_prefix_chars(old_text, new_text);
    if (insert_at < directive_end(file, syntax))
        return unexpected("a replacement in " + path +
                          " puts documentation above the lines at the top of the file that must "
                          "stay first (a #! line or a directive comment)");
    if (!split)
        return unexpected(changes_code);
    if (insertion_point_unsafe(file, at, syntax, old_text, new_text) ||
        insertion_point_unsafe(file, at + *split, syntax, old_text, new_text))
        return unexpected(changes_code);
    return {};
}

}  // namespace

bool is_placeholder_text(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    if (!t.empty()) {
        bool dots = true;
        for (std::size_t pos = 0; pos < t.size() && dots;) {
            const char32_t c = decode_char(t, pos);
            dots = c == U'.' || c == U'\u2026';
        }
        if (dots)
            return true;
    }
    if (t.size() > 10 && t.starts_with("<the whole ") && t.ends_with('>'))
        return true;
    return t == "<its replacement>";
}

Expected<std::vector<Replacement>, std::string> check_replacements(
    const JobSpec& job, const std::vector<ReplacementIn>& replacements, bool docs_only) {
    std::vector<std::string> input_keys;
    std::vector<std::string> copies;
    for (const JobFile& file : job.files) {
        input_keys.push_back(lock_key(file.path));
        copies.push_back(file.content);
    }
    std::vector<std::string> owned_keys;
    std::string owned_list;
    for (std::size_t i = 0; i < job.owned_files.size(); ++i) {
        owned_keys.push_back(lock_key(job.owned_files[i]));
        owned_list += (i == 0 ? "" : ", ") + job.owned_files[i];
    }

    std::vector<Replacement> checked;
    for (const ReplacementIn& given : replacements) {
        const std::string key = lock_key(given.path);
        const auto found = std::ranges::find(input_keys, key);
        if (found == input_keys.end())
            return unexpected(given.path + " was not one of the input files");
        const auto index = static_cast<std::size_t>(found - input_keys.begin());
        const JobFile& file = job.files[index];
        const std::string& path = file.path;
        if (!owned_keys.empty() && std::ranges::find(owned_keys, key) == owned_keys.end())
            return unexpected(path + " is read-only context; only " + owned_list + " may change");
        std::string& copy = copies[index];
        auto [old_text, new_text] = keep_line_endings(copy, given.old_text, given.new_text);
        if (is_blank(old_text))
            return unexpected(std::string("an old_text is empty"));
        if (is_placeholder_text(new_text))
            return unexpected("a new_text for " + path + " is a placeholder, not code");
        const std::size_t count = count_occurrences(copy, old_text);
        if (count != 1)
            return unexpected(fmt::format(
                "old_text {} appears {} times in {}; it must appear exactly once",
                clip_chars(trim_white_space(given.old_text), kOldTextShownChars), count, path));
        if (docs_only)
            TRY(check_documentation_only(copy, copy.find(old_text), old_text, new_text, path));
        copy = replace_first(copy, old_text, new_text);
        checked.push_back(
            Replacement{path, std::move(old_text), std::move(new_text), file.file_hash});
    }
    return checked;
}

Expected<std::string, std::string> check_owned_path(const std::vector<std::string>& owned_files,
                                                    std::string_view path) {
    const std::string key = lock_key(path);
    for (const std::string& entry : owned_files) {
        if (lock_key(entry) == key)
            return entry;
    }
    return unexpected(to_slash_path(path) + " is not one of the files this job owns");
}

Expected<NewFile, std::string> check_new_file(const fs::path& root,
                                              const std::vector<JobFile>& inputs,
                                              const FileIn& file) {
    std::string_view trimmed = trim_white_space(file.path);
    while (trimmed.starts_with("./"))
        trimmed.remove_prefix(2);
    const std::string path(trimmed);
    if (path.empty() || is_blank(file.content))
        return unexpected(std::string("the path or the content is empty"));
    if (is_placeholder_text(file.content))
        return unexpected("the content of " + path + " is a placeholder, not a file");
    for (const JobFile& input : inputs) {
        if (input.path == path)
            return NewFile{path, file.content, file.covers, input.file_hash};
    }
    auto hash = workspace::current_file_hash(root, path);
    if (!hash)
        return unexpected(path + " can't be written: " + hash.error().display());
    if (*hash)
        return unexpected(path + " already exists but was not one of the input files");
    if (auto created = check_new_owned_file(root, path, file.content); !created)
        return unexpected(path + " can't be written: " + created.error().display());
    return NewFile{path, file.content, file.covers, std::nullopt};
}

}  // namespace praxle::agent
