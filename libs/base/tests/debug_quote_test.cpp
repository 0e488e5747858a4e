#include "praxle/base/debug_quote.hpp"

#include <gtest/gtest.h>

namespace praxle {
namespace {

TEST(DebugQuoteTest, EscapesLikeRustDebug) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"weird", R"("weird")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},  // C1 control
        {"it's é 😀", R"("it's é 😀")"},
        {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
        {"\xff", "\"\xEF\xBF\xBD\""},
        // Combining marks are escaped; a skin-tone modifier is not one.
        {"e\xcc\x81", R"("e\u{301}")"},
        {"\xe0\xa4\x95\xe0\xa5\x8d", R"("क\u{94d}")"},
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace praxle
