#include "folded_needle.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <random>

#include "praxle/base/text.hpp"

namespace praxle::workspace {
namespace {

// The rule the needle follows: the text's lower_full form contains the needle's.
bool contains_by_rule(std::string_view text, std::string_view query) {
    return lower_full(to_utf8_lossy(text)).find(lower_full(query)) != std::string::npos;
}

bool found(std::string_view query, std::string_view text) {
    return FoldedNeedle(lower_full(query)).found_in(text);
}

TEST(LowerFullChar, IsLowerFullOfEveryCharacter) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string one;
        append_utf8(one, c);
        char folded[4];
        const std::size_t length = lower_full_char(c, folded);
        ASSERT_EQ(std::string_view(folded, length), lower_full(one))
            << std::hex << static_cast<std::uint32_t>(c);
        // Each character of the folded form lists `c` among its sources.
        if (one != std::string_view(folded, length)) {
            for (std::size_t pos = 0; pos < length;) {
                const char32_t target = decode_char(std::string_view(folded, length), pos);
                const auto sources = lower_case_sources(target);
                ASSERT_NE(std::find(sources.begin(), sources.end(), c), sources.end())
                    << std::hex << static_cast<std::uint32_t>(c) << " "
                    << static_cast<std::uint32_t>(target);
            }
        }
    }
    EXPECT_EQ(lower_case_sources(U'k'), (std::vector<char32_t>{U'k', U'K', 0x212A}));
    EXPECT_EQ(lower_case_sources(U'i'), (std::vector<char32_t>{U'i', U'I', 0x130}));
    EXPECT_EQ(lower_case_sources(0x307), (std::vector<char32_t>{0x307, 0x130}));
    EXPECT_EQ(lower_case_sources(U'K'), (std::vector<char32_t>{}));
}

TEST(FoldedNeedle, FollowsTheLowerCaseRule) {
    struct Case {
        const char* query;
        const char* text;
        bool found;
    };
    const Case cases[] = {
        // Final sigma is its own letter: "ς" and "σ" do not find each other, "Σ" lowers to "σ".
        {"σ", "ΟΔΟΣ", true},
        {"ς", "σ", false},
        {"ς", "Σ", false},
        {"Σ", "ς", false},
        {"ς", "οδος", true},
        {"σοφια", "ΣΟΦΙΑ", true},
        // U+0130 lowers to "i" + U+0307: "i" and the dot are found in it, "İ" only where both are.
        {"i", "\u0130", true},
        {"\u0307", "\u0130", true},
        {"\u0130", "i\u0307", true},
        {"\u0130", "i", false},
        {"\u0130", "I", false},
        {"istanbul", "\u0130stanbul", false},
        {"stanbul", "\u0130STANBUL", true},
        {"\u0130stanbul", "\u0130STANBUL", true},
        // U+212A (Kelvin sign) lowers to ASCII "k", so ASCII needles find it.
        {"5 k", "5 \u212A", true},
        {"K", "\u212A", true},
        {"\u212A", "k", true},
        {"kk", "k\u212AK", true},
        // Other characters whose lower case has another length.
        {"\u2C65x", "\u023AX", true},
        {"\u03C9", "\u2126", true},
        // Invalid UTF-8 reads as U+FFFD.
        {"caf\uFFFD", "CAF\xE9 ok", true},
        {"\uFFFD", "ok", false},
        // Partial matches that must fall back correctly.
        {"aab", "aaab", true},
        {"abac", "ababac", true},
        {"abc", "ab", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(found(c.query, c.text), c.found) << c.query << " in " << c.text;
        EXPECT_EQ(contains_by_rule(c.text, c.query), c.found) << c.query << " in " << c.text;
    }
}

// The lines next_line finds, as "start-end".
std::vector<std::string> lines_found(const FoldedNeedle& needle, std::string_view text) {
    std::vector<std::string> out;
    for (auto line = needle.next_line(text, 0); line; line = needle.next_line(text, line->next))
        out.push_back(std::to_string(line->start) + "-" + std::to_string(line->end));
    return out;
}

// The lines that contain the needle by the rule, read one by one.
std::vector<std::string> lines_by_rule(std::string_view needle, std::string_view text,
                                       CaseFolding folding) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        const std::size_t next = end + 1;
        if (end < text.size() && end > start && text[end - 1] == '\r')
            --end;
        const std::string line = to_utf8_lossy(text.substr(start, end - start));
        const std::string folded =
            folding == CaseFolding::LowerFull ? lower_full(line) : case_class_form(line);
        if (folded.find(needle) != std::string::npos)
            out.push_back(std::to_string(start) + "-" + std::to_string(end));
        start = next;
    }
    return out;
}

// Random texts over the characters where case is tricky: containment and the lines found
// agree with the rule, so the probe never misses a line. Both foldings.
TEST(FoldedNeedle, AgreesWithTheRuleOnRandomTexts) {
    const char* const alphabet[] = {
        "a",      "A",      "k",      "K",      "\u212A", "i",      "I",      "\u0130", "\u0131",
        "\u0307", "\u03C3", "\u03A3", "\u03C2", "\u00DF", "\u1E9E", "\u023A", "\u2C65", "\xE9",
        "\xCC",   "\r",     " ",      "x",      "s",      "\u017F", "\n"};
    std::mt19937 random(7);
    auto pick = [&](std::size_t max_length, std::size_t letters) {
        std::string out;
        for (std::size_t n = 1 + random() % max_length; n > 0; --n)
            out += alphabet[random() % letters];
        return out;
    };
    for (const CaseFolding folding : {CaseFolding::LowerFull, CaseFolding::CaseClass}) {
        auto fold = [&](std::string_view text) {
            const std::string valid = to_utf8_lossy(text);
            return folding == CaseFolding::LowerFull ? lower_full(valid) : case_class_form(valid);
        };
        for (int i = 0; i < 20000; ++i) {
            const std::string query = pick(3, std::size(alphabet) - 1);
            const std::string text = pick(48, std::size(alphabet));
            const std::string needle = fold(query);
            const FoldedNeedle folded(needle, folding);
            const bool expected = fold(text).find(needle) != std::string::npos;
            ASSERT_EQ(folded.found_in(text), expected)
                << "\"" << query << "\" in \"" << text << "\"";
            ASSERT_EQ(lines_found(folded, text), lines_by_rule(needle, text, folding))
                << "\"" << query << "\" in \"" << text << "\"";
        }
    }
}

// The same in the scripts whose characters fold by table or pass as they are (Greek with its
// accents and final sigma, Cyrillic, Japanese, a three-byte character that lowers to another),
// beside U+0130, which lowers to two characters, and broken sequences that decode to U+FFFD:
// cut-off leads, a surrogate, an overlong form.
TEST(FoldedNeedle, AgreesWithTheRuleInOtherScripts) {
    const char* const alphabet[] = {"\u03C6", "\u03A6",   "\u03B1",       "\u0391",       "\u03AE",
                                    "\u0389", "\u03C3",   "\u03A3",       "\u03C2",       "\u0444",
                                    "\u0424", "\u30D5",   "\u30A1",       "\u2C00",       "\u2C30",
                                    "a",      "i",        "\u0130",       "\u0307",       " ",
                                    "\xCE",   "\xE3\x83", "\xED\xA0\x80", "\xE0\x80\xAF", "\xBF",
                                    "\n"};
    std::mt19937 random(11);
    auto pick = [&](std::size_t max_length, std::size_t letters) {
        std::string out;
        for (std::size_t n = 1 + random() % max_length; n > 0; --n)
            out += alphabet[random() % letters];
        return out;
    };
    for (const CaseFolding folding : {CaseFolding::LowerFull, CaseFolding::CaseClass}) {
        auto fold = [&](std::string_view text) {
            const std::string valid = to_utf8_lossy(text);
            return folding == CaseFolding::LowerFull ? lower_full(valid) : case_class_form(valid);
        };
        for (int i = 0; i < 20000; ++i) {
            const std::string query = pick(3, std::size(alphabet) - 1);
            const std::string text = pick(40, std::size(alphabet));
            const std::string needle = fold(query);
            const FoldedNeedle folded(needle, folding);
            const bool expected = fold(text).find(needle) != std::string::npos;
            ASSERT_EQ(folded.found_in(text), expected)
                << "\"" << query << "\" in \"" << text << "\"";
            ASSERT_EQ(lines_found(folded, text), lines_by_rule(needle, text, folding))
                << "\"" << query << "\" in \"" << text << "\"";
        }
    }
}

TEST(FoldedNeedle, LinesAndProbes) {
    // An ASCII needle probes its rarest letter, and the bytes of characters outside ASCII that
    // lower to its letters (U+212A for "k", U+0130 for "i").
    EXPECT_EQ(FoldedNeedle("zebra").probe(), "zZ");
    EXPECT_EQ(FoldedNeedle("make").probe(), "kK\xAA");
    EXPECT_EQ(FoldedNeedle("zip").probe(), "zZ\xB0");
    EXPECT_EQ(FoldedNeedle("gr\u00F6\u00DFe").probe().size(), 2u);
    EXPECT_EQ(FoldedNeedle("\uFFFD").probe(), "");  // every line is compared
    // By case class "s" and "i" also stand for U+017F, U+0130 and U+0131: too many bytes to
    // probe, so every byte above 0x7F is a probe byte.
    const FoldedNeedle posix("posix", CaseFolding::CaseClass);
    EXPECT_EQ(posix.probe(), "xX");
    EXPECT_TRUE(posix.probes_high_bytes());
    EXPECT_EQ(lines_found(posix, "POSIX\npo\u017Fix\nposi\n"),
              (std::vector<std::string>{"0-5", "6-12"}));

    const FoldedNeedle zebra("zebra");
    const std::string text = "zeb\nZEBRA\r\nxzebr\nzebr\u212A\nmy zebra\n";
    EXPECT_EQ(lines_found(zebra, text), (std::vector<std::string>{"4-9", "25-33"}));
    EXPECT_EQ(lines_found(FoldedNeedle("k"), "a\n\u212A\r\n"), (std::vector<std::string>{"2-5"}));
    // No line holds a line feed; a CR inside a line is part of it.
    EXPECT_EQ(lines_found(FoldedNeedle("a\nb"), "a\nb\n"), std::vector<std::string>{});
    EXPECT_EQ(lines_found(FoldedNeedle("a\rb"), "x\na\rb\n"), (std::vector<std::string>{"2-5"}));
    EXPECT_EQ(lines_found(FoldedNeedle("a\r"), "a\r\na\r\r\n"), (std::vector<std::string>{"3-5"}));
}

std::string class_form(char32_t c) {
    char folded[4];
    return std::string(folded, fold_char(CaseFolding::CaseClass, c, folded));
}

// Whatever RE2 matches case-insensitively lies in one case class, so a prefilter string looked
// for by class never misses a match. Each character that shares its class is a pattern of one
// set, matched against every character.
TEST(CaseClasses, HoldWhatRe2MatchesIgnoringCase) {
    constexpr char32_t kEnd = 0x20000;
    std::vector<char32_t> patterns;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_max_mem(256 << 20);
    RE2::Set set(options, RE2::ANCHOR_BOTH);
    for (char32_t c = 0; c < kEnd; ++c) {
        if (c == '\n' || (c >= 0xD800 && c <= 0xDFFF))
            continue;
        std::string one;
        append_utf8(one, c);
        if (class_form(c) == one && fold_sources(CaseFolding::CaseClass, c).size() < 2)
            continue;  // alone in its class
        ASSERT_EQ(set.Add(RE2::QuoteMeta(one), nullptr), static_cast<int>(patterns.size()));
        patterns.push_back(c);
    }
    ASSERT_TRUE(set.Compile());
    EXPECT_GT(patterns.size(), 2000u);
    std::vector<int> hits;
    for (char32_t c = 0; c < kEnd; ++c) {
        if (c == '\n' || (c >= 0xD800 && c <= 0xDFFF))
            continue;
        std::string one;
        append_utf8(one, c);
        RE2::Set::ErrorInfo error{};
        set.Match(one, &hits, &error);
        ASSERT_EQ(error.kind, RE2::Set::kNoError);
        for (const int hit : hits) {
            ASSERT_EQ(class_form(patterns[static_cast<std::size_t>(hit)]), class_form(c))
                << std::hex << static_cast<std::uint32_t>(c) << " matches "
                << static_cast<std::uint32_t>(patterns[static_cast<std::size_t>(hit)]);
        }
    }
    EXPECT_EQ(class_form(U'\u017F'), "s");
    EXPECT_EQ(class_form(U'\u212A'), "k");
    EXPECT_EQ(class_form(U'\u03C2'), class_form(U'\u03A3'));
}

}  // namespace
}  // namespace praxle::workspace
