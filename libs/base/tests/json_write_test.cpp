#include "praxle/base/json_write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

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
