#include "praxle/base/json_write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "praxle/base/text.hpp"
#include "praxle/test_support/json_members.hpp"

namespace praxle::json {
namespace {

using test_support::as_first_and_later;

std::string json_text(std::string_view text) {
    std::string out;
    write_string(out, text);
    return out;
}

TEST(JsonWriteTest, EscapesExactlyTheSpecifiedCharacters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x0b\x1f", R"("\u000b\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"é 日本 😀", "\"é 日本 😀\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_text(c.in), c.out) << c.in;
}

TEST(JsonWriteTest, ReplacesEachMaximalInvalidSubpartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xff", r},                          // never a UTF-8 byte
        {"a\xc3", "a" + r},                   // cut at the end of the text
        {"\xe2\x82x", r + "x"},               // cut before an ASCII byte: one replacement
        {"\xf0\x9f\x98", r},                  // truncated four-byte sequence
        {"\xc0\xaf", r + r},                  // overlong
        {"\xed\xa0\x80", r + r + r},          // encoded surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\x80"
         "ok",
         r + "ok"},  // lone continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_text(c.in), "\"" + c.out + "\"") << c.in;
}

// The writer's rules one character at a time: escapes, the rest copied, U+FFFD for each maximal
// invalid subpart (a real U+FFFD in the text is copied).
std::string written_by_the_rules(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = decode_char(text, pos);
        const std::string_view bytes = text.substr(start, pos - start);
        if (c == kReplacementChar && bytes != "\xEF\xBF\xBD") {
            out += "\xEF\xBF\xBD";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            const char* named[] = {"b", "t", "n", nullptr, "f", "r"};
            const char* name = c >= 8 && c <= 13 ? named[c - 8] : nullptr;
            char hex[8];
            std::snprintf(hex, sizeof hex, "u%04x", static_cast<unsigned>(c));
            out += '\\';
            out += name ? name : hex;
        } else {
            out += bytes;
        }
    }
    return out + "\"";
}

TEST(JsonWriteTest, LongTextsAreWrittenByTheSameRulesWhereverACharacterFalls) {
    // Each kind of character, whole or cut, at every place of an ASCII text, so that it falls
    // at every position of an eight-byte word and across two of them.
    std::vector<std::string> pieces = {
        "\"",
        "\\",
        "/",
        "\x7f",
        " ",
        "~",
        "\xEF\xBF\xBD",  // plain and quoted
        "é",
        "ß",
        "Ж",
        "λ",
        "\xDF\xBF",  // two bytes
        "日",
        "ー",
        "\xE0\xA0\x80",
        "\xED\x9F\xBF",
        "\xEE\x80\x80",
        "\xEF\xBF\xBF",  // three
        "😀",
        "\xF0\x90\x80\x80",
        "\xF4\x8F\xBF\xBF",  // four
        "\xff",
        "\xc3",
        "\xe2\x82",
        "\xf0\x9f\x98",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\x80",
        "\xf4\x90\x80\x80",
        "\xe0\x80\x80",
        "\xc2\x41",  // invalid
    };
    for (int c = 0; c < 0x20; ++c)
        pieces.emplace_back(1, static_cast<char>(c));
    for (const std::string& piece : pieces) {
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string text = std::string(at, 'a') + piece + std::string(24, 'z');
            ASSERT_EQ(json_text(text), written_by_the_rules(text)) << "at " << at << ": " << piece;
            // Cut short: a sequence at the very end of the text.
            text = std::string(at, 'a') + piece;
            ASSERT_EQ(json_text(text), written_by_the_rules(text)) << "at " << at << ": " << piece;
        }
    }
    // Random bytes, mostly of the ranges above, in texts long enough for the word-wise scan.
    const unsigned char common[] = {'a',  ' ',  '"',  '\\', '\n', 0x01, 0x7f, 0x80, 0xbf, 0xc2,
                                    0xc3, 0xdf, 0xe0, 0xe3, 0xed, 0xef, 0xf0, 0xf4, 0xff, 0xa0};
    unsigned state = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const auto length = static_cast<std::size_t>(1 + round % 64);
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            const unsigned pick = (state >> 16) % 64;
            text += pick < std::size(common) ? static_cast<char>(common[pick])
                                             : static_cast<char>(pick < 40 ? 'x' : (state >> 8));
        }
        ASSERT_EQ(json_text(text), written_by_the_rules(text)) << ::testing::PrintToString(text);
    }
}

TEST(JsonWriteTest, MemberWritersPutACommaOnlyAfterAnEarlierMember) {
    const struct {
        std::function<void(ObjectWriter&)> write;
        std::string member;
    } cases[] = {
        {[](ObjectWriter& o) { write_str_field(o, "name", "a\"b"); }, R"("name":"a\"b")"},
        {[](ObjectWriter& o) { write_bool_field(o, "pinned", true); }, R"("pinned":true)"},
        {[](ObjectWriter& o) { write_bool_field(o, "pinned", false); }, R"("pinned":false)"},
        {[](ObjectWriter& o) { write_opt_u32_field(o, "limit", std::nullopt); }, R"("limit":null)"},
        {[](ObjectWriter& o) { write_opt_u32_field(o, "limit", 0); }, R"("limit":0)"},
        {[](ObjectWriter& o) { write_opt_u32_field(o, "limit", UINT32_MAX); },
         R"("limit":4294967295)"},
        {[](ObjectWriter& o) { write_u8_field(o, "priority", 255); }, R"("priority":255)"},
        {[](ObjectWriter& o) { write_str_list_field(o, "depends_on", {}); }, R"("depends_on":[])"},
        {[](ObjectWriter& o) {
             const std::vector<std::string> ids{"a", "b\\"};
             write_str_list_field(o, "depends_on", ids);
         },
         R"("depends_on":["a","b\\"])"},
        {[](ObjectWriter& o) { write_opt_str_field(o, "error", std::nullopt); }, R"("error":null)"},
        {[](ObjectWriter& o) { write_opt_str_field(o, "error", "boom"); }, R"("error":"boom")"},
        {[](ObjectWriter& o) { write_u64_field(o, "n", UINT64_MAX); },
         R"("n":18446744073709551615)"},
        {[](ObjectWriter& o) { write_i64_field(o, "n", INT64_MIN); },
         R"("n":-9223372036854775808)"},
        {[](ObjectWriter& o) { write_i64_field(o, "n", INT64_MAX); }, R"("n":9223372036854775807)"},
        {[](ObjectWriter& o) { write_word_field(o, "access", Access::Edit); },
         R"("access":"edit")"},
        {[](ObjectWriter& o) { write_raw_field(o, "v", R"({"b":1,"a":[2]})"); },
         R"("v":{"b":1,"a":[2]})"},
        {[](ObjectWriter& o) {
             ObjectWriter queue = write_object_field(o, "queue");
             write_u32_field(queue, "max_running", 3);
             write_u32_field(queue, "max_per_provider", 1);
             queue.close();
         },
         R"("queue":{"max_running":3,"max_per_provider":1})"},
    };
    for (const auto& c : cases) {
        const auto [first, later] = as_first_and_later(c.write);
        EXPECT_EQ(first, "{" + c.member + "}");
        EXPECT_EQ(later, R"({"id":"x",)" + c.member + "}");
    }
}

TEST(JsonWriteTest, FloatsAreShortestAndKeepAFraction) {
    const struct {
        double value;
        std::string text;
    } doubles[] = {
        {5.0, "5.0"},
        {1000.0, "1000.0"},
        {0.1, "0.1"},
        {-12.34, "-12.34"},
        {1e20, "1e20"},
        {1e15, "1000000000000000.0"},
        {1e-7, "1e-7"},
        {0.00001, "0.00001"},
        {1.5e300, "1.5e300"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : doubles) {
        std::string out;
        write_f64(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    const struct {
        float value;
        std::string text;
    } floats[] = {{42.0f, "42.0"},
                  {42.1f, "42.1"},
                  {0.1f, "0.1"},
                  {100000.0f, "100000.0"},
                  {std::numeric_limits<float>::infinity(), "null"}};
    for (const auto& c : floats) {
        std::string out;
        write_f32(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
}  // namespace praxle::json
