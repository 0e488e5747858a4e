#include "praxle/base/text.hpp"

#include "praxle/base/debug_quote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace praxle {
namespace {

using testing::ElementsAre;

const std::string kFffd = "\uFFFD";

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct LossyCase {
    std::string input;
    std::string expected;
};

// One U+FFFD per maximal invalid subpart.
const std::vector<LossyCase> kLossyCases = {
    {"", ""},
    {"plain ascii", "plain ascii"},
    {"\u00E9\u20AC\U0001F600", "\u00E9\u20AC\U0001F600"},
    {"a\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + repeat(kFffd, 3) + "b" + kFffd + "c" + repeat(kFffd, 2) + "d"},
    {"\xC0\xAF", repeat(kFffd, 2)},          // overlong
    {"\xE0\x80\xAF", repeat(kFffd, 3)},      // overlong three-byte form
    {"\xED\xA0\x80", repeat(kFffd, 3)},      // surrogate
    {"\xF4\x90\x80\x80", repeat(kFffd, 4)},  // above U+10FFFF
    {"\xF5\x80", repeat(kFffd, 2)},
    {"\xFF", kFffd},
    {"ab\xE2\x82", "ab" + kFffd},  // cut off at the end of the buffer
    {"\xF0\x9F\x98", kFffd},
    {"\xF0\x9F\x98x", kFffd + "x"},
    {"\x80\x80", repeat(kFffd, 2)},  // lone continuation bytes
    {std::string("a\0b", 3), std::string("a\0b", 3)},
    {"\u0391\u03B1\u0416\u05D0\u4E2D\uE000\uFFFD\u0800\uD7FF",
     "\u0391\u03B1\u0416\u05D0\u4E2D\uE000\uFFFD\u0800\uD7FF"},
    {"\xCE", kFffd},         // a two-byte lead at the end
    {"\xCEx", kFffd + "x"},  // and before no continuation
    {"\xE4\xB8", kFffd},     // a three-byte lead with one continuation
    {"\xE4\xB8x", kFffd + "x"},
    {"\xEF\xBF\xBE\xEF\xBF", "\uFFFE" + kFffd},
};

TEST(Utf8, LossyRepairReplacesEachMaximalSubpart) {
    for (const auto& [input, expected] : kLossyCases) {
        EXPECT_EQ(to_utf8_lossy(input), expected) << testing::PrintToString(input);
        EXPECT_EQ(is_valid_utf8(input), input == expected) << testing::PrintToString(input);
    }
}

// ASCII is passed over several bytes at a time: each case means the same at every place in a
// long ASCII text.
TEST(Utf8, ValidityHoldsWhereverTheBytesStandInLongAsciiText) {
    for (const auto& [input, expected] : kLossyCases) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string text = std::string(at, 'a') + input + std::string(19, 'z');
            EXPECT_EQ(is_valid_utf8(text), input == expected)
                << at << " " << testing::PrintToString(input);
        }
    }
}

TEST(Utf8, StreamDecoderGivesTheSameTextWhereverChunksAreCut) {
    for (const auto& [input, expected] : kLossyCases) {
        // Every single cut, and one byte at a time.
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            Utf8StreamDecoder decoder;
            std::string out = decoder.feed(std::string_view(input).substr(0, cut));
            out += decoder.feed(std::string_view(input).substr(cut));
            out += decoder.finish();
            EXPECT_EQ(out, expected) << testing::PrintToString(input) << " cut at " << cut;
        }
        Utf8StreamDecoder decoder;
        std::string out;
        for (char byte : input)
            out += decoder.feed(std::string_view(&byte, 1));
        out += decoder.finish();
        EXPECT_EQ(out, expected) << testing::PrintToString(input) << " byte by byte";
    }
}

TEST(Utf8, StreamDecoderHoldsBackOnlyAnUnfinishedSequence) {
    Utf8StreamDecoder decoder;
    EXPECT_EQ(decoder.feed("ab\xF0\x9F"), "ab");
    EXPECT_EQ(decoder.feed("\x98"), "");
    EXPECT_EQ(decoder.feed("\x80!"), "\U0001F600!");
    EXPECT_EQ(decoder.feed("\xE2"), "");
    EXPECT_EQ(decoder.finish(), kFffd);
    EXPECT_EQ(decoder.finish(), "");
}

TEST(Utf8, DecodeAndEncodeCharacters) {
    const std::string text = "\u00E9\xE2\x82x";
    std::size_t pos = 0;
    EXPECT_EQ(decode_char(text, pos), U'\u00E9');
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(decode_char(text, pos), kReplacementChar);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(decode_char(text, pos), U'x');

    std::string out;
    for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0010FFFF'})
        append_utf8(out, c);
    EXPECT_EQ(out, "A\u00E9\u20AC\U0010FFFF");
    out.clear();
    append_utf8(out, 0xD800);
    append_utf8(out, 0x110000);
    EXPECT_EQ(out, kFffd + kFffd);
}

TEST(Counting, Utf16UnitsAndCharacters) {
    struct Case {
        std::string text;
        std::uint32_t utf16;
        std::size_t chars;
    };
    const Case cases[] = {
        {"", 0, 0},       {"a", 1, 1},          {"\u00E9", 1, 1},
        {"\u20AC", 1, 1}, {"\U0001F600", 2, 1}, {"a\U0001F600\u00E9", 4, 3},
    };
    for (const auto& [text, utf16, chars] : cases) {
        EXPECT_EQ(utf16_len(text), utf16) << text;
        EXPECT_EQ(char_count(text), chars) << text;
    }
}

TEST(Counting, Utf16CounterReturnsOffsetsAndSaturates) {
    Utf16Counter counter;
    EXPECT_EQ(counter.add("h\u00E9"), 0u);
    EXPECT_EQ(counter.add("\U0001F600"), 2u);
    EXPECT_EQ(counter.count(), 4u);

    Utf16Counter nearly_full(4294967294u);
    EXPECT_EQ(nearly_full.add("\U0001F600"), 4294967294u);
    EXPECT_EQ(nearly_full.count(), 4294967295u);
    EXPECT_EQ(nearly_full.add("a"), 4294967295u);
    EXPECT_EQ(nearly_full.count(), 4294967295u);
}

TEST(Cuts, ByteCapsNeverSplitACharacter) {
    const std::string text = "a\u20ACb";  // a, three bytes, b
    struct Case {
        std::size_t max_bytes;
        std::string prefix;
        std::string suffix;
    };
    const Case cases[] = {
        {0, "", ""},     {1, "a", "b"},     {2, "a", "b"}, {3, "a", "b"}, {4, "a\u20AC", "\u20ACb"},
        {5, text, text}, {100, text, text},
    };
    for (const auto& [max_bytes, prefix, suffix] : cases) {
        EXPECT_EQ(prefix_bytes(text, max_bytes), prefix) << max_bytes;
        EXPECT_EQ(suffix_bytes(text, max_bytes), suffix) << max_bytes;
    }
    EXPECT_EQ(prefix_bytes("\U0001F600", 3), "");
    EXPECT_EQ(suffix_bytes("\U0001F600", 3), "");
    EXPECT_EQ(floor_char_boundary(text, 3), 1u);
    EXPECT_EQ(ceil_char_boundary(text, 3), 4u);
    EXPECT_EQ(floor_char_boundary(text, 99), text.size());
}

TEST(Cuts, ByCharacterCount) {
    EXPECT_EQ(take_chars("a\U0001F600\u00E9", 2), "a\U0001F600");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    EXPECT_EQ(clip_chars("h\u00E9llo", 2), "h\u00E9\u2026");
    EXPECT_EQ(clip_chars("h\u00E9", 2), "h\u00E9");
    EXPECT_EQ(clip_chars("", 0), "");
    EXPECT_EQ(clip_chars("x", 0), "\u2026");
}

TEST(Cuts, ControlCharactersAreEscapedAsInJson) {
    EXPECT_EQ(escape_controls("new\nline.py"), "new\\nline.py");
    EXPECT_EQ(escape_controls(std::string("\t\r\b\f\x1b[0m\x01\x7f\\\"\u00E9\0", 15)),
              "\\t\\r\\b\\f\\u001b[0m\\u0001\x7f\\\"\u00E9\\u0000");
}

TEST(CharacterClasses, WhiteSpaceIsTheUnicodeSet) {
    for (char32_t c : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85,
                                                      0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                                                      0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Near misses, including separators that isspace or older tables count.
    for (char32_t c :
         std::initializer_list<char32_t>{0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x180E,
                                         0x200B, 0x2060, 0xFEFF, 0x3001}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(CharacterClasses, ControlAndAlphanumeric) {
    for (char32_t c : std::initializer_list<char32_t>{0x00, 0x1F, 0x7F, 0x9F})
        EXPECT_TRUE(is_control(c));
    for (char32_t c : std::initializer_list<char32_t>{0x20, 0x7E, 0xA0, 0xAD})
        EXPECT_FALSE(is_control(c));

    // Letters, decimal digits of any script, letter numbers and other numbers.
    for (char32_t c : {U'a', U'Z', U'5', U'\u00E9', U'\u4E2D', U'\u0661', U'\u2160', U'\u00B2'}) {
        EXPECT_TRUE(is_alphanumeric(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {U'_', U'-', U' ', U'\u0301', U'\u00A0', U'\U0001F600', char32_t{0x110000}}) {
        EXPECT_FALSE(is_alphanumeric(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(WhiteSpace, TrimSplitAndBlank) {
    EXPECT_EQ(trim_white_space("\u3000 a b\u00A0\n"), "a b");
    EXPECT_EQ(trim_start_white_space("\u2028x "), "x ");
    EXPECT_EQ(trim_end_white_space(" x\u0085"), " x");
    EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");
    EXPECT_EQ(trim_white_space(" \t "), "");
    EXPECT_EQ(trim_end_white_space("x\xE2\x80"), "x\xE2\x80");  // a broken tail is not space

    EXPECT_THAT(split_white_space("  a\u2003b  c\u0085"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(split_white_space("one"), ElementsAre("one"));
    EXPECT_TRUE(split_white_space(" \u3000 ").empty());

    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\u2028 \t"));
    EXPECT_FALSE(is_blank("\u200B"));
}

TEST(Normalisation, NfcComposes) {
    EXPECT_EQ(nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(nfc("\u212B"), "\u00C5");  // Angstrom sign
    EXPECT_EQ(nfc("already \u00E9"), "already \u00E9");
    EXPECT_EQ(nfc("a\xFF"), "a" + kFffd);
    EXPECT_EQ(nfc(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Case, LowerUpperAndAscii) {
    EXPECT_EQ(lower_full("\u0130stanbul"), "i\u0307stanbul");
    EXPECT_EQ(lower_full("\u00C0\u00C9\u00CE ASCII \u03A3"), "\u00E0\u00E9\u00EE ascii \u03C3");
    EXPECT_EQ(upper_simple("con\u0131n$"), "CONIN$");
    EXPECT_EQ(upper_simple("\u01C6\u00E9x"), "\u01C4\u00C9X");

    EXPECT_EQ(ascii_lower("\u00C0BC"), "\u00C0bc");
    EXPECT_TRUE(ascii_iequals("HTTP", "http"));
    EXPECT_FALSE(ascii_iequals("\u00E9", "\u00C9"));
    EXPECT_FALSE(ascii_iequals("ab", "abc"));
    EXPECT_TRUE(ascii_istarts_with("HTTPS://host", "https://"));
    EXPECT_FALSE(ascii_istarts_with("http", "https://"));
}

TEST(Hex, DigitsAndValuesInBothCases) {
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(hex_value(hex_digit(v)), static_cast<int>(v)) << v;
        EXPECT_EQ(hex_value(hex_digit(v, HexCase::Upper)), static_cast<int>(v)) << v;
    }
    EXPECT_EQ(hex_digit(0x1C), 'c');
    EXPECT_EQ(hex_digit(0x1C, HexCase::Upper), 'C');
    // The bytes next to each range of digits are not digits.
    for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xff'})
        EXPECT_EQ(hex_value(c), -1) << static_cast<int>(c);
    int digits = 0;
    for (int c = 0; c < 256; ++c)
        digits += hex_value(static_cast<char>(c)) >= 0 ? 1 : 0;
    EXPECT_EQ(digits, 22);

    EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(hex_encode(""), "");
    std::string out = "%";
    append_hex_byte(out, 0xAB, HexCase::Upper);
    append_hex_byte(out, 0x0A);
    EXPECT_EQ(out, "%AB0a");
}

TEST(SplitNul, PiecesBetweenNulsWithoutAnEmptyLastOne) {
    struct Case {
        std::string text;
        std::vector<std::string_view> pieces;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {std::string("a\0", 2), {"a"}},
        {std::string("\0", 1), {""}},
        {std::string("\0\0", 2), {"", ""}},
        {std::string("a\0\0b", 4), {"a", "", "b"}},
        {std::string("ab\0cd\0", 6), {"ab", "cd"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_nul(c.text), c.pieces) << c.text.size();
}

TEST(Text, SplitLines) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\n\ntwo\n\n", {"one", "", "two", ""}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\r\r\n", {"one\r"}},
        {"a\rb\nlast\r", {"a\rb", "last\r"}},
        {"gr\xC3\xBC\xC3\x9F\r\n\xE6\x97\xA5\xE6\x9C\xAC",
         {"gr\xC3\xBC\xC3\x9F", "\xE6\x97\xA5\xE6\x9C\xAC"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_lines(c.text), c.lines) << debug_quote(c.text);
        std::string_view rest = c.text;
        std::size_t taken = 0;
        while (take_line(rest))
            ++taken;
        EXPECT_EQ(taken, c.lines.size()) << debug_quote(c.text);
        EXPECT_TRUE(rest.empty());
    }
}

}  // namespace
}  // namespace praxle
