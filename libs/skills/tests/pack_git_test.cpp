#include "praxle/skills/pack_git.hpp"

#include <gtest/gtest.h>

namespace praxle::skills {
namespace {

TEST(ReadCountTest, Table) {
    const struct {
        std::string_view text;
        std::optional<std::uint32_t> count;
    } cases[] = {
        {"12", 12u},
        {"+3", 3u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_count(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace praxle::skills
