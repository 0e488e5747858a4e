#include "praxle/workspace/ignore.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace praxle::workspace {
namespace {

using Byte = unsigned char;

// Outcomes of matching a pattern suffix against a text suffix. The two abort outcomes tell the
// enclosing stars that trying later split points cannot help, which keeps matching polynomial.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

bool in_posix_class(std::string_view name, Byte c, bool& known) {
    known = true;
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool print = c >= 0x20 && c < 0x7f;
    if (name == "alnum")
        return upper || lower || digit;
    if (name == "alpha")
        return upper || lower;
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "cntrl")
        return c < 0x20 || c == 0x7f;
    if (name == "digit")
        return digit;
    if (name == "graph")
        return print && c != ' ';
    if (name == "lower")
        return lower;
    if (name == "print")
        return print;
    if (name == "punct")
        return print && c != ' ' && !upper && !lower && !digit;
    if (name == "space")
        return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "upper")
        return upper;
    if (name == "xdigit")
        return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

bool is_wild_special(Byte c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

// The outcome of a pattern suffix on a text suffix depends on nothing else, so once a match has
// tried many of them each is worked out once: the aborts alone leave patterns of many stars
// between literals exponential in the stars.
constexpr std::size_t kRememberAfterRuns = 256;

struct Matcher {
    const Byte* pattern_begin;
    const Byte* pattern_end;
    const Byte* text_begin;
    const Byte* text_end;
    bool pathname;
    mutable std::size_t runs = 0;
    mutable std::unordered_map<std::uint64_t, Wild> outcomes{};

    Wild run(const Byte* p, const Byte* t) const {
        if (++runs <= kRememberAfterRuns)
            return step(p, t);
        const auto text_size = static_cast<std::uint64_t>(text_end - text_begin) + 1;
        const std::uint64_t key = static_cast<std::uint64_t>(p - pattern_begin) * text_size +
                                  static_cast<std::uint64_t>(t - text_begin);
        if (const auto found = outcomes.find(key); found != outcomes.end())
            return found->second;
        const Wild outcome = step(p, t);
        outcomes.emplace(key, outcome);
        return outcome;
    }

    // Matches the bracket expression at `p` (just after "[") against `c`. On return `p` points
    // at the closing "]". An unclosed or malformed expression aborts the whole match.
    Wild bracket(const Byte*& p, Byte c) const {
        bool negated = false;
        if (p < pattern_end && (*p == '!' || *p == '^')) {
            negated = true;
            ++p;
        }
        bool matched = false;
        int previous = -1;  // the last single character, the start of a possible range
        for (bool first = true;; first = false, ++p) {
            if (p >= pattern_end)
                return Wild::AbortAll;
            Byte pc = *p;
            if (pc == ']' && !first)
                break;
            if (pc == '\\') {
                if (++p >= pattern_end)
                    return Wild::AbortAll;
                pc = *p;
                if (c == pc)
                    matched = true;
                previous = pc;
            } else if (pc == '-' && previous >= 0 && p + 1 < pattern_end && p[1] != ']') {
                ++p;
                Byte high = *p;
                if (high == '\\') {
                    if (++p >= pattern_end)
                        return Wild::AbortAll;
                    high = *p;
                }
                if (c >= previous && c <= high)
                    matched = true;
                previous = -1;
            } else if (pc == '[' && p + 1 < pattern_end && p[1] == ':') {
                const Byte* name_begin = p + 2;
                const Byte* close = name_begin;
                while (close < pattern_end && *close != ']')
                    ++close;
                if (close >= pattern_end)
                    return Wild::AbortAll;
                if (close == name_begin || close[-1] != ':') {
                    // Not a "[:name:]" class after all: the "[" is an ordinary member.
                    if (c == '[')
                        matched = true;
                    previous = '[';
                    continue;
                }
                std::string_view name(reinterpret_cast<const char*>(name_begin),
                                      static_cast<std::size_t>(close - 1 - name_begin));
                bool known = false;
                if (in_posix_class(name, c, known))
                    matched = true;
                if (!known)
                    return Wild::AbortAll;
                p = close;
                previous = -1;
            } else {
                if (c == pc)
                    matched = true;
                previous = pc;
            }
        }
        if (matched == negated || (pathname && c == '/'))
            return Wild::NoMatch;
        return Wild::Match;
    }

    // Whether the run of stars [first, past) may cross slashes: any star without pathname
    // matching, or "**" standing alone between slashes (or the pattern's ends).
    bool crosses_slashes(const Byte* first, const Byte* past) const {
        if (!pathname)
            return true;
        if (past - first == 1)
            return false;
        const bool after_slash = first == pattern_begin || first[-1] == '/';
        const bool before_slash = past == pattern_end || *past == '/' ||
                                  (*past == '\\' && past + 1 < pattern_end && past[1] == '/');
        return after_slash && before_slash;
    }

    // The rest of the pattern at `p`, just past a run of stars, tried at each place in the text
    // from `t` on where it can start.
    Wild after_stars(const Byte* p, const Byte* t, bool match_slash) const {
        for (; t < text_end; ++t) {
            if (!is_wild_special(*p)) {
                // Skip ahead to the next place the following literal can start.
                while (t < text_end && (match_slash || *t != '/') && *t != *p)
                    ++t;
                if (t >= text_end || *t != *p)
                    return Wild::NoMatch;
            }
            const Wild result = run(p, t);
            if (result != Wild::NoMatch) {
                if (!match_slash || result != Wild::AbortToStarStar)
                    return result;
            } else if (!match_slash && *t == '/') {
                return Wild::AbortToStarStar;
            }
        }
        return Wild::AbortAll;
    }

    // The run of stars at `p` against the text from `t`: the outcome, or none when one star took
    // the rest of a name, with `p` and `t` left at the slash on both sides.
    std::optional<Wild> stars(const Byte*& p, const Byte*& t) const {
        const Byte* first = p;
        while (p < pattern_end && *p == '*')
            ++p;
        const bool match_slash = crosses_slashes(first, p);
        // "**/" may also stand for no folder at all.
        if (pathname && match_slash && p < pattern_end && *p == '/' &&
            run(p + 1, t) == Wild::Match) {
            return Wild::Match;
        }
        if (p == pattern_end) {
            if (!match_slash && t < text_end &&
                std::memchr(t, '/', static_cast<std::size_t>(text_end - t))) {
                return Wild::NoMatch;
            }
            return Wild::Match;
        }
        if (!match_slash && *p == '/') {
            // One star before a slash takes the rest of the current name.
            const void* slash = t < text_end
                                    ? std::memchr(t, '/', static_cast<std::size_t>(text_end - t))
                                    : nullptr;
            if (!slash)
                return Wild::NoMatch;
            t = static_cast<const Byte*>(slash);
            return std::nullopt;
        }
        return after_stars(p, t, match_slash);
    }

    Wild step(const Byte* p, const Byte* t) const {
        for (; p < pattern_end; ++p, ++t) {
            const Byte pc = *p;
            if (t >= text_end && pc != '*')
                return Wild::AbortAll;
            const Byte tc = t < text_end ? *t : 0;
            switch (pc) {
                case '\\':
                    if (++p >= pattern_end)
                        return Wild::NoMatch;
                    if (tc != *p)
                        return Wild::NoMatch;
                    break;
                case '?':
                    if (pathname && tc == '/')
                        return Wild::NoMatch;
                    break;
                case '[': {
                    ++p;
                    const Wild result = bracket(p, tc);
                    if (result != Wild::Match)
                        return result;
                    break;
                }
                case '*':
                    if (const auto outcome = stars(p, t))
                        return *outcome;
                    break;  // the loop consumes the slash on both sides
                default:
                    if (tc != pc)
                        return Wild::NoMatch;
                    break;
            }
        }
        return t >= text_end ? Wild::Match : Wild::NoMatch;
    }
};

bool has_wild_special(std::string_view text) {
    for (char c : text) {
        if (is_wild_special(static_cast<Byte>(c)))
            return true;
    }
    return false;
}

// Removes trailing spaces unless a backslash escapes them; a trailing lone backslash is left.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = line.size();
    bool in_space_run = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (!in_space_run) {
                keep = i;
                in_space_run = true;
            }
        } else if (c == '\\') {
            if (i + 1 == line.size())
                return line;
            ++i;
            in_space_run = false;
        } else {
            in_space_run = false;
        }
    }
    return in_space_run ? line.substr(0, keep) : line;
}

bool ends_with_lone_backslash(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '\\'; --i)
        ++count;
    return count % 2 == 1;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    const auto* p = reinterpret_cast<const Byte*>(pattern.data());
    const auto* t = reinterpret_cast<const Byte*>(text.data());
    const Matcher matcher{p, p + pattern.size(), t, t + text.size(), pathname};
    return matcher.run(p, t) == Wild::Match;
}

IgnoreRules IgnoreRules::parse(std::string_view content) {
    IgnoreRules rules;
    if (content.starts_with("\xEF\xBB\xBF"))
        content.remove_prefix(3);
    while (!content.empty()) {
        const std::size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        line = trim_trailing_spaces(line);

        Pattern pattern{};
        if (line.starts_with('!')) {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            pattern.dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty() || ends_with_lone_backslash(line))
            continue;
        pattern.basename = line.find('/') == std::string_view::npos;
        if (line.starts_with('/'))
            line.remove_prefix(1);
        if (line.empty())
            continue;

        if (!has_wild_special(line)) {
            pattern.shape = Shape::Literal;
            pattern.text = std::string(line);
        } else if (pattern.basename && line.front() == '*' && !has_wild_special(line.substr(1))) {
            pattern.shape = Shape::EndsWith;
            pattern.text = std::string(line.substr(1));
        } else {
            pattern.shape = Shape::Wild;
            pattern.text = std::string(line);
        }
        rules.patterns_.push_back(std::move(pattern));
    }
    return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view relative_path, bool is_dir) const {
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view basename =
        slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        const Pattern& pattern = *it;
        if (pattern.dir_only && !is_dir)
            continue;
        const std::string_view subject = pattern.basename ? basename : relative_path;
        bool matched = false;
        switch (pattern.shape) {
            case Shape::Literal:
                matched = subject == pattern.text;
                break;
            case Shape::EndsWith:
                matched = subject.ends_with(pattern.text);
                break;
            case Shape::Wild:
                matched = wildmatch(pattern.text, subject, !pattern.basename);
                break;
        }
        if (matched)
            return pattern.negated ? IgnoreMatch::Include : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

}  // namespace praxle::workspace
