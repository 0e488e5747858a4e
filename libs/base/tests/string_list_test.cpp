#include "praxle/base/string_list.hpp"

#include <gtest/gtest.h>

namespace praxle {
namespace {

TEST(StringListTest, EncodesCompactEscapedArrays) {
    EXPECT_EQ(encode_string_list({}), "[]");
    const std::vector<std::string> two{"a", "b"};
    EXPECT_EQ(encode_string_list(two), R"(["a","b"])");
    const std::vector<std::string> odd{"say \"hi\"", "tab\there\x02", "é/x"};
    EXPECT_EQ(encode_string_list(odd), R"(["say \"hi\"","tab\there\u0002","é/x"])");
    EXPECT_EQ(decode_string_list(encode_string_list(odd)), odd);
}

TEST(StringListTest, DecodesOnlyOneArrayOfStrings) {
    EXPECT_EQ(decode_string_list(" [ \"a\" ,\"b\"]\n  "), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(decode_string_list("[]"), std::vector<std::string>{});
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"(["a"] x)", "trailing characters at line 1 column 7"},
        {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"("a")", "invalid type: string \"a\", expected a sequence at line 1 column 3"},
    };
    for (const auto& c : refused) {
        const auto got = decode_string_list(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().text(), c.error);
    }
}

}  // namespace
}  // namespace praxle
