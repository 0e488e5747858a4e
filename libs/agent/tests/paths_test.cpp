#include "praxle/agent/paths.hpp"

#include <gtest/gtest.h>

namespace praxle::agent {
namespace {

TEST(ToSlashPath, Cases) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" .\\src\\\\main.rs ", "src/main.rs"},
        {"/a/./b/", "/a/b"},
        {"./", ""},
        {"", ""},
        {"..\\x", "../x"},
        {"\\\\server\\share", "/server/share"},
        {"a/../b", "a/../b"},
        {"\u00a0dir/f\u3000", "dir/f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_slash_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace praxle::agent
