#include "unicode_pattern.hpp"

#include <re2/re2.h>

#include <cstdint>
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

}  // namespace

std::string unicode_aware_pattern(std::string_view pattern) {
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
