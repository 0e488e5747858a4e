#include "context/chat_context.hpp"

#include <gtest/gtest.h>

namespace praxle::desktop {
namespace {

TEST(ChatContextAccess, ALowerAccessCountsAtOnceAHigherOneWaits) {
    struct Case {
        std::optional<Access> stored_now;
        Access began_with;
        Access expected;
    };
    const Case cases[] = {
        {Access::Ask, Access::Agent, Access::Ask},    // lowered during the reply
        {Access::Agent, Access::Ask, Access::Ask},    // raised: from the next reply
        {Access::Edit, Access::Edit, Access::Edit},   // unchanged
        {Access::None, Access::Agent, Access::None},  // turned off during the reply
        {std::nullopt, Access::Agent, Access::None},  // the row cannot be read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effective_access(c.stored_now, c.began_with), c.expected)
            << to_word(c.began_with) << " then "
            << (c.stored_now ? to_word(*c.stored_now) : std::string_view("unreadable"));
    }
}

}  // namespace
}  // namespace praxle::desktop
