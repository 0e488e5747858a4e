#include "unicode_pattern.hpp"

#include <re2/re2.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "praxle/base/text.hpp"

namespace praxle::workspace {
namespace {

constexpr std::string_view kWordMembers = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kNonDigit = "\\P{Nd}";

struct Range {
    char32_t first;
    char32_t last;
};

// The White_Space characters.
constexpr Range kSpaceRanges[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

void append_code_point(std::string& out, char32_t c) {
    std::string digits;
    do {
        digits.insert(digits.begin(), hex_digit(static_cast<unsigned>(c), HexCase::Upper));
        c >>= 4;
    } while (c != 0);
    out.append("\\x{").append(digits).push_back('}');
}

std::string members_of(const std::vector<Range>& ranges) {
    std::string out;
    for (const Range& r : ranges) {
        append_code_point(out, r.first);
        if (r.last != r.first) {
            out.push_back('-');
            append_code_point(out, r.last);
        }
    }
    return out;
}

std::vector<Range> complement(const std::vector<Range>& ranges) {
    std::vector<Range> out;
    char32_t next = 0;
    for (const Range& r : ranges) {
        if (r.first > next)
            out.push_back({next, r.first - 1});
        next = r.last + 1;
    }
    if (next <= 0x10FFFF)
        out.push_back({next, 0x10FFFF});
    return out;
}

// The code point that ends just before byte `end` of valid UTF-8.
char32_t code_point_before(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    std::size_t pos = start;
    return decode_char(text, pos);
}

// The members of a class of everything but the word characters, as RE2's own tables give them:
// the scalar values in order, and RE2 finds the runs of word characters among them. Planes 4 to
// 13 hold no characters and planes 15 and 16 are private use, so they are left out (a tenth of a
// second less, once per program run).
std::string non_word_members() {
    std::string all;
    all.reserve(1'500'000);
    for (char32_t c = 0; c < 0xF0000; ++c) {
        if (c == 0x40000)
            c = 0xE0000;
        if (c < 0xD800 || c > 0xDFFF)
            append_utf8(all, c);
    }
    const RE2 word("[" + std::string(kWordMembers) + "]+");
    std::vector<Range> runs;
    const re2::StringPiece piece(all.data(), all.size());
    re2::StringPiece found;
    for (std::size_t from = 0; word.Match(piece, from, piece.size(), RE2::UNANCHORED, &found, 1);) {
        const auto start = static_cast<std::size_t>(found.data() - all.data());
        const std::size_t end = start + found.size();
        std::size_t pos = start;
        runs.push_back({decode_char(all, pos), code_point_before(all, end)});
        from = end;
    }
    // The surrogates, left out of the text, are no word characters either.
    return members_of(complement(runs));
}

const std::string& non_word() {
    static const std::string members = non_word_members();
    return members;
}

const std::string& space_members() {
    static const std::string members =
        members_of(std::vector<Range>(std::begin(kSpaceRanges), std::end(kSpaceRanges)));
    return members;
}

const std::string& non_space_members() {
    static const std::string members = members_of(
        complement(std::vector<Range>(std::begin(kSpaceRanges), std::end(kSpaceRanges))));
    return members;
}

// What the escape \<letter> becomes, inside a class (its members) or outside one (a class or
// property of its own); empty when the letter is none of w, W, d, D, s, S.
std::string replacement(char letter, bool in_class) {
    auto wrap = [&](std::string_view members, bool negated) {
        std::string out = negated ? "[^" : "[";
        out.append(members).push_back(']');
        return out;
    };
    switch (letter) {
        case 'w':
            return in_class ? std::string(kWordMembers) : wrap(kWordMembers, false);
        case 'W':
            return in_class ? non_word() : wrap(kWordMembers, true);
        case 'd':
            return std::string(kDigit);
        case 'D':
            return std::string(kNonDigit);
        case 's':
            return in_class ? space_members() : wrap(space_members(), false);
        case 'S':
            return in_class ? non_space_members() : wrap(space_members(), true);
        default:
            return {};
    }
}

// ---- Word boundaries ----
//
// \b and \B are resolved from what stands next to them in the pattern. Each side is a word
// character, a character that is none (or the start or end of the line), the edge of the whole
// match (nothing of the pattern stands there, so the neighbouring character of the line may be
// consumed instead of looked at), or unknown. Known on both sides, a boundary holds or fails
// outright; at an edge it becomes a class of the character there, or the line's start or end.

enum class Side : std::uint8_t { word, other, edge, unknown, empty };

bool is_word_char(char32_t c) {
    static const RE2 word("[" + std::string(kWordMembers) + "]");
    std::string text;
    append_utf8(text, c);
    return RE2::FullMatch(text, word);
}

Side side_of_char(char32_t c) {
    return is_word_char(c) ? Side::word : Side::other;
}

// Both sides as one: the same when they agree, unknown otherwise.
Side both(Side a, Side b) {
    return a == b ? a : Side::unknown;
}

struct Token {
    enum class Type : std::uint8_t {
        atom,
        quantifier,
        open,
        close,
        alternation,
        boundary,
        line_start,
        line_end,
        zero_width
    };
    Type type;
    std::size_t offset = 0;      // in the pattern
    Side first = Side::unknown;  // an atom's first and last character
    Side last = Side::unknown;
    bool may_be_empty = false;     // a quantifier that allows no repetition
    std::size_t partner = 0;       // the close of an open, the open of a close
    std::size_t group = SIZE_MAX;  // the innermost open around the token
};

// A hexadecimal, octal or control escape's character, or the escaped character itself;
// none for the escapes that stand for classes.
std::optional<char32_t> escaped_char(std::string_view p, std::size_t& i) {
    // p[i] is the letter after the backslash; i ends past the escape.
    const char c = p[i++];
    auto hex = [&](std::size_t max_digits) -> std::optional<char32_t> {
        char32_t v = 0;
        std::size_t n = 0;
        while (n < max_digits && i < p.size() && std::isxdigit(static_cast<unsigned char>(p[i]))) {
            v = v * 16 + static_cast<char32_t>(hex_value(p[i]));
            ++i;
            ++n;
        }
        return v;
    };
    switch (c) {
        case 'x':
            if (i < p.size() && p[i] == '{') {
                ++i;
                auto v = hex(8);
                if (i < p.size() && p[i] == '}')
                    ++i;
                return v;
            }
            return hex(2);
        case 'a':
            return U'\a';
        case 'f':
            return U'\f';
        case 't':
            return U'\t';
        case 'n':
            return U'\n';
        case 'r':
            return U'\r';
        case 'v':
            return U'\v';
        default:
            break;
    }
    if (c >= '0' && c <= '7') {
        char32_t v = static_cast<char32_t>(c - '0');
        for (int n = 0; n < 2 && i < p.size() && p[i] >= '0' && p[i] <= '7'; ++n, ++i)
            v = v * 8 + static_cast<char32_t>(p[i] - '0');
        return v;
    }
    if (std::isalnum(static_cast<unsigned char>(c)))
        return std::nullopt;
    --i;
    return decode_char(p, i);
}

// The side of a class escape (\w, \p{L} …) at p[i], the letter after the backslash; i ends past
// it. Unknown for the classes that hold word characters and others.
Side class_escape_side(std::string_view p, std::size_t& i) {
    const char c = p[i++];
    switch (c) {
        case 'w':
        case 'd':
            return Side::word;
        case 'W':
        case 's':
            return Side::other;
        case 'p':
        case 'P': {
            std::string_view name;
            if (i < p.size() && p[i] == '{') {
                const std::size_t end = p.find('}', i);
                const std::size_t stop = end == std::string_view::npos ? p.size() : end;
                name = p.substr(i + 1, stop - i - 1);
                i = end == std::string_view::npos ? p.size() : end + 1;
            } else if (i < p.size()) {
                name = p.substr(i++, 1);
            }
            const bool word = name == "L" || name == "Lu" || name == "Ll" || name == "Lt" ||
                              name == "Lm" || name == "Lo" || name == "M" || name == "Mn" ||
                              name == "Mc" || name == "Me" || name == "Nd" || name == "Nl" ||
                              name == "Pc";
            return c == 'p' && word ? Side::word : Side::unknown;
        }
        default:
            return Side::unknown;
    }
}

// The side of a bracket class starting at p[i] == '['; i ends past its "]".
Side bracket_side(std::string_view p, std::size_t& i) {
    ++i;
    bool negated = false;
    if (i < p.size() && p[i] == '^') {
        negated = true;
        ++i;
    }
    Side side = Side::empty;
    auto add = [&](Side s) { side = side == Side::empty ? s : both(side, s); };
    bool first = true;
    while (i < p.size() && (p[i] != ']' || first)) {
        first = false;
        if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            const std::size_t end = p.find(":]", i + 2);
            const std::size_t stop = end == std::string_view::npos ? p.size() : end;
            const std::string_view name = p.substr(i + 2, stop - i - 2);
            i = end == std::string_view::npos ? p.size() : end + 2;
            if (name == "alpha" || name == "alnum" || name == "digit" || name == "upper" ||
                name == "lower" || name == "word" || name == "xdigit")
                add(Side::word);
            else if (name == "space" || name == "blank" || name == "cntrl")
                add(Side::other);
            else
                add(Side::unknown);
            continue;
        }
        std::optional<char32_t> low;
        if (p[i] == '\\' && i + 1 < p.size()) {
            ++i;
            std::size_t at = i;
            low = escaped_char(p, at);
            if (!low) {
                add(class_escape_side(p, i));
                continue;
            }
            i = at;
        } else {
            low = decode_char(p, i);
        }
        std::optional<char32_t> high = low;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            ++i;
            if (p[i] == '\\' && i + 1 < p.size()) {
                ++i;
                high = escaped_char(p, i);
            } else {
                high = decode_char(p, i);
            }
        }
        if (!high || *high < *low || *high > 0x10FFFF || *high - *low > 1024) {
            add(Side::unknown);
            continue;
        }
        for (char32_t c = *low; c <= *high; ++c)
            add(side_of_char(c));
    }
    if (i < p.size())
        ++i;
    return negated || side == Side::empty ? Side::unknown : side;
}

// RE2's own limit on nested groups.
constexpr std::size_t kMaxNesting = 1000;

// Reads a pattern into tokens, one construct at a time; each reader starts at `i` and leaves
// it past what it read.
struct Tokenizer {
    std::string_view p;
    std::size_t i = 0;
    std::vector<Token> tokens;
    std::vector<std::size_t> open;
    bool refused = false;  // nesting RE2 refuses

    void push(Token t) {
        t.group = open.empty() ? SIZE_MAX : open.back();
        tokens.push_back(t);
    }
    void atom(std::size_t offset, Side first, Side last) {
        push({.type = Token::Type::atom, .offset = offset, .first = first, .last = last});
    }
    void mark(std::size_t offset, Token::Type type, std::size_t width) {
        i += width;
        push({.type = type, .offset = offset});
    }

    // \Q…\E: its text is one atom, whose sides are its first and last characters.
    void quoted(std::size_t at) {
        const std::size_t end = p.find("\\E", i + 2);
        const std::string_view text =
            p.substr(i + 2, (end == std::string_view::npos ? p.size() : end) - i - 2);
        i = end == std::string_view::npos ? p.size() : end + 2;
        if (text.empty())
            return;
        std::size_t pos = 0;
        const Side first = side_of_char(decode_char(text, pos));
        const Side last = side_of_char(code_point_before(text, text.size()));
        atom(at, first, last);
    }

    // A backslash and what follows it; p[i] is the backslash, with a character after it.
    void escape(std::size_t at) {
        switch (p[i + 1]) {
            case 'Q':
                return quoted(at);
            case 'b':
            case 'B':
                return mark(at, Token::Type::boundary, 2);
            case 'A':
                return mark(at, Token::Type::line_start, 2);
            case 'z':
                return mark(at, Token::Type::line_end, 2);
            default:
                break;
        }
        ++i;
        std::size_t after = i;
        if (auto ch = escaped_char(p, after)) {
            i = after;
            atom(at, side_of_char(*ch), side_of_char(*ch));
        } else {
            const Side side = class_escape_side(p, i);
            atom(at, side, side);
        }
    }

    // *, ? or +, lazy or not.
    void repeat(std::size_t at, char c) {
        ++i;
        if (i < p.size() && p[i] == '?')
            ++i;
        push({.type = Token::Type::quantifier, .offset = at, .may_be_empty = c != '+'});
    }

    // {n}, {n,} or {n,m}, lazy or not; any other brace is a literal.
    void counted_repeat(std::size_t at) {
        std::size_t j = i + 1;
        const std::size_t digits = j;
        while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j])))
            ++j;
        const bool has_min = j > digits;
        const bool zero_min = has_min && p.substr(digits, j - digits).find_first_not_of('0') ==
                                             std::string_view::npos;
        if (has_min && j < p.size() && p[j] == ',') {
            ++j;
            while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j])))
                ++j;
        }
        if (has_min && j < p.size() && p[j] == '}') {
            i = j + 1;
            if (i < p.size() && p[i] == '?')
                ++i;
            push({.type = Token::Type::quantifier, .offset = at, .may_be_empty = zero_min});
            return;
        }
        ++i;
        atom(at, Side::other, Side::other);
    }

    void open_group(std::size_t at) {
        ++i;
        if (i < p.size() && p[i] == '?') {
            // Flags alone, (?i), change no position; (?i:…), (?P<name>…) and (?<name>…)
            // open a group, whose contents start after the prefix.
            std::size_t j = i + 1;
            while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-'))
                ++j;
            if (j < p.size() && p[j] == ')' && j > i + 1 && p[i + 1] != 'P') {
                i = j + 1;
                push({.type = Token::Type::zero_width, .offset = at});
                return;
            }
            if (p.substr(i, 3) == "?P<" || p.substr(i, 2) == "?<") {
                const std::size_t close = p.find('>', i);
                i = close == std::string_view::npos ? p.size() : close + 1;
            } else if (j < p.size() && p[j] == ':') {
                i = j + 1;
            }
        }
        push({.type = Token::Type::open, .offset = at});
        open.push_back(tokens.size() - 1);
        if (open.size() > kMaxNesting)
            refused = true;
    }

    void close_group(std::size_t at) {
        ++i;
        if (open.empty()) {
            atom(at, Side::unknown, Side::unknown);  // RE2 refuses it
            return;
        }
        const std::size_t o = open.back();
        open.pop_back();
        push({.type = Token::Type::close, .offset = at, .partner = o});
        tokens[o].partner = tokens.size() - 1;
    }

    void next() {
        const std::size_t at = i;
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size())
            return escape(at);
        switch (c) {
            case '[': {
                const Side side = bracket_side(p, i);
                return atom(at, side, side);
            }
            case '.':
                ++i;
                return atom(at, Side::unknown, Side::unknown);
            case '^':
                return mark(at, Token::Type::line_start, 1);
            case '$':
                return mark(at, Token::Type::line_end, 1);
            case '|':
                return mark(at, Token::Type::alternation, 1);
            case '*':
            case '?':
            case '+':
                return repeat(at, c);
            case '{':
                return counted_repeat(at);
            case '(':
                return open_group(at);
            case ')':
                return close_group(at);
            default: {
                const Side side = side_of_char(decode_char(p, i));
                return atom(at, side, side);
            }
        }
    }
};

std::vector<Token> tokens_of(std::string_view p) {
    Tokenizer reader{.p = p};
    while (reader.i < p.size() && !reader.refused)
        reader.next();
    // Nesting RE2 refuses, or an open group it refuses: nothing to resolve.
    if (reader.refused || !reader.open.empty())
        return {};
    return std::move(reader.tokens);
}

class Boundaries {
  public:
    explicit Boundaries(std::vector<Token> tokens)
        : t_(std::move(tokens)),
          splits_(t_.size(), SIZE_MAX),
          back_splits_(t_.size(), SIZE_MAX),
          memo_(4 * (t_.size() + 1), kNotYet) {
        // Each group's alternatives: from its open (or an alternation) to the next alternation
        // or its close, and back.
        std::vector<std::size_t> last{SIZE_MAX};
        for (std::size_t j = 0; j < t_.size(); ++j) {
            const Token::Type type = t_[j].type;
            if (type == Token::Type::open) {
                last.push_back(j);
            } else if (type == Token::Type::alternation || type == Token::Type::close) {
                if (last.back() != SIZE_MAX) {
                    splits_[last.back()] = j;
                    back_splits_[j] = last.back();
                }
                if (type == Token::Type::close)
                    last.pop_back();
                else
                    last.back() = j;
            }
        }
    }

    // What comes just after token i, and just before it. Each answer is worked out once.
    Side next(std::size_t i) const {
        return remembered(0, i, [&] {
            const Side s = first_from(i + 1);
            return s == Side::empty ? after_group_of(i) : s;
        });
    }
    Side previous(std::size_t i) const {
        return remembered(1, i, [&] {
            const Side s = last_before(i);
            return s == Side::empty ? before_group_of(i) : s;
        });
    }

    const std::vector<Token>& tokens() const { return t_; }

  private:
    bool quantified(std::size_t i) const {
        return i + 1 < t_.size() && t_[i + 1].type == Token::Type::quantifier;
    }
    bool may_be_empty(std::size_t i) const { return quantified(i) && t_[i + 1].may_be_empty; }

    Side after_group_of(std::size_t i) const {
        const std::size_t g = t_[i].group;
        if (g == SIZE_MAX)
            return Side::edge;
        const std::size_t close = t_[g].partner;
        return quantified(close) ? Side::unknown : next(close);
    }
    Side before_group_of(std::size_t i) const {
        const std::size_t g = t_[i].group;
        if (g == SIZE_MAX)
            return Side::edge;
        return quantified(t_[g].partner) ? Side::unknown : previous(g);
    }

    // Two sides that are both known and the same; unknown otherwise.
    static Side agreed(Side a, Side b) {
        const bool known = b == Side::word || b == Side::other;
        return known && a == b ? a : Side::unknown;
    }

    // The first character of the item ending at token `end` (its atom or close): when a
    // quantifier lets it match nothing, the one after it must agree.
    Side or_what_follows(Side side, std::size_t end) const {
        return may_be_empty(end) ? agreed(side, first_from(end + 2)) : side;
    }

    // The first character of the sequence from token j to the end of its alternative; empty
    // when it may consume nothing.
    Side first_from(std::size_t from) const {
        return remembered(2, from, [&] { return first_from_once(from); });
    }
    Side first_from_once(std::size_t j) const {
        for (; j < t_.size(); ++j) {
            const Token& token = t_[j];
            switch (token.type) {
                case Token::Type::boundary:
                case Token::Type::zero_width:
                    continue;
                case Token::Type::line_end:
                    return Side::other;
                case Token::Type::atom:
                    return or_what_follows(token.first, j);
                case Token::Type::open: {
                    Side side = Side::empty;
                    for (std::size_t a = j; a != token.partner; a = end_of_alternative(a)) {
                        const Side s = first_from(a + 1);
                        if (s == Side::empty)
                            return Side::unknown;
                        side = side == Side::empty ? s : both(side, s);
                    }
                    return or_what_follows(side, token.partner);
                }
                case Token::Type::close:
                case Token::Type::alternation:
                    return Side::empty;
                default:
                    return Side::unknown;
            }
        }
        return Side::empty;
    }

    // The last character of the sequence that ends just before token j, back to the start of its
    // alternative; empty when it may consume nothing.
    Side last_before(std::size_t before) const {
        return remembered(3, before, [&] { return last_before_once(before); });
    }
    Side last_before_once(std::size_t j) const {
        while (j-- > 0) {
            const Token& token = t_[j];
            switch (token.type) {
                case Token::Type::boundary:
                case Token::Type::zero_width:
                    continue;
                case Token::Type::line_start:
                    return Side::other;
                case Token::Type::quantifier: {
                    if (j == 0)
                        return Side::unknown;
                    const Token& of = t_[j - 1];
                    Side side = Side::unknown;
                    std::size_t start = j - 1;
                    if (of.type == Token::Type::atom) {
                        side = of.last;
                    } else if (of.type == Token::Type::close) {
                        side = group_last(j - 1);
                        start = of.partner;
                    }
                    if (!token.may_be_empty)
                        return side;
                    // No repetition leaves the character before the item.
                    return agreed(side, last_before(start));
                }
                case Token::Type::atom:
                    return token.last;
                case Token::Type::close:
                    return group_last(j);
                case Token::Type::open:
                case Token::Type::alternation:
                    return Side::empty;
                default:
                    return Side::unknown;
            }
        }
        return Side::empty;
    }

    Side group_last(std::size_t close) const {
        Side side = Side::empty;
        std::size_t end = close;
        for (;;) {
            const std::size_t start = start_of_alternative(end);
            const Side s = last_before(end);
            if (s == Side::empty)
                return Side::unknown;
            side = side == Side::empty ? s : both(side, s);
            if (t_[start].type == Token::Type::open)
                return side;
            end = start;
        }
    }

    // The alternation or close after the open or alternation at token j; the alternation or
    // open before the close or alternation at token j.
    std::size_t end_of_alternative(std::size_t j) const { return splits_[j]; }
    std::size_t start_of_alternative(std::size_t j) const { return back_splits_[j]; }

    static constexpr std::uint8_t kNotYet = 0xFF;

    template <class F>
    Side remembered(std::size_t kind, std::size_t index, F&& work) const {
        std::uint8_t& slot = memo_[kind * (t_.size() + 1) + index];
        if (slot == kNotYet)
            slot = static_cast<std::uint8_t>(work());
        return static_cast<Side>(slot);
    }

    std::vector<Token> t_;
    std::vector<std::size_t> splits_;
    std::vector<std::size_t> back_splits_;
    mutable std::vector<std::uint8_t> memo_;  // next, previous, first_from, last_before
};

// What \b (or \B, `negated`) becomes between the two sides; empty to keep it as written.
std::string boundary_form(bool negated, Side before, Side after) {
    const std::string word = "[" + std::string(kWordMembers) + "]";
    const std::string other_before = "(?:^|[^" + std::string(kWordMembers) + "\\n])";
    const std::string other_after = "(?:$|[^" + std::string(kWordMembers) + "\\n])";
    auto known = [](Side s) { return s == Side::word || s == Side::other; };
    if (known(before) && known(after))
        return (before != after) != negated ? "(?:)" : "[^\\x00-\\x{10FFFF}]";
    if (before == Side::edge && known(after)) {
        // The character before decides: a boundary needs the other kind.
        return (after == Side::word) != negated ? other_before : word;
    }
    if (known(before) && after == Side::edge)
        return (before == Side::word) != negated ? other_after : word;
    if (before == Side::edge && after == Side::edge) {
        return negated ? "(?:" + word + word + "|" + other_before + other_after + ")"
                       : "(?:" + word + other_after + "|" + other_before + word + ")";
    }
    return {};
}

// The offsets of the pattern's \b and \B with what each becomes.
std::vector<std::pair<std::size_t, std::string>> resolved_boundaries(std::string_view pattern) {
    std::vector<std::pair<std::size_t, std::string>> out;
    if (pattern.find("\\b") == std::string_view::npos &&
        pattern.find("\\B") == std::string_view::npos)
        return out;
    const Boundaries boundaries(tokens_of(pattern));
    const std::vector<Token>& tokens = boundaries.tokens();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // A repeated boundary ("\b+") stays as written: its form may consume a character.
        if (tokens[i].type != Token::Type::boundary ||
            (i + 1 < tokens.size() && tokens[i + 1].type == Token::Type::quantifier))
            continue;
        const bool negated = pattern[tokens[i].offset + 1] == 'B';
        std::string form = boundary_form(negated, boundaries.previous(i), boundaries.next(i));
        if (!form.empty())
            out.emplace_back(tokens[i].offset, std::move(form));
    }
    return out;
}

}  // namespace

std::string unicode_aware_pattern(std::string_view pattern) {
    const auto boundaries = resolved_boundaries(pattern);
    auto boundary = boundaries.begin();
    std::string out;
    out.reserve(pattern.size());
    bool in_class = false;
    bool class_start = false;  // just after "[" or "[^", where "]" is a member
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            class_start = false;
            if (next == 'Q') {
                // Literal text up to \E (or the end), as written.
                const std::size_t end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop;
                continue;
            }
            while (boundary != boundaries.end() && boundary->first < i)
                ++boundary;
            if ((next == 'b' || next == 'B') && !in_class && boundary != boundaries.end() &&
                boundary->first == i) {
                out.append((boundary++)->second);
                i += 2;
                continue;
            }
            std::string r = replacement(next, in_class);
            if (r.empty()) {
                out.append(pattern.substr(i, 2));
                i += 2;
                continue;
            }
            out.append(r);
            i += 2;
            // RE2 reads "-" after a class escape as a member ([\d-z] is a digit, "-" or "z"),
            // but after the last member of the replacement it would start a range.
            if (in_class && i < pattern.size() && pattern[i] == '-') {
                out.append("\\-");
                ++i;
            }
            continue;
        }
        if (in_class) {
            if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
                // A POSIX class, [:alpha:] or [:^space:], as written.
                const std::size_t end = pattern.find(":]", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop;
                class_start = false;
                continue;
            }
            if (c == ']' && !class_start)
                in_class = false;
            class_start = false;
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back(c);
        ++i;
        if (c == '[') {
            in_class = true;
            class_start = true;
            if (i < pattern.size() && pattern[i] == '^') {
                out.push_back('^');
                ++i;
            }
        }
    }
    return out;
}

}  // namespace praxle::workspace
