#include "praxle/base/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace praxle {
namespace {

using Text = Expected<int, std::string>;

Text parse_digit(char c) {
    if (c < '0' || c > '9')
        return unexpected("not a digit: " + std::string(1, c));
    return c - '0';
}

// The inner TRY sits in the outer one's expression.
Text add_digits(char a, char b) {
    return TRY(parse_digit(a)) + TRY(parse_digit(static_cast<char>('0' + TRY(parse_digit(b)))));
}

Expected<void, std::string> check_digit(char c) {
    TRY(parse_digit(c));
    return {};
}

TEST(Expected, TryYieldsTheValueOrReturnsTheFirstError) {
    EXPECT_EQ(add_digits('3', '4'), 7);
    EXPECT_EQ(add_digits('x', '4').error(), "not a digit: x");
    EXPECT_EQ(add_digits('3', 'y').error(), "not a digit: y");
    EXPECT_TRUE(check_digit('5'));
    EXPECT_EQ(check_digit('z').error(), "not a digit: z");
}

TEST(Expected, ComparesAsStdExpectedDoes) {
    const Text one = 1, other_one = 1, two = 2, failed = unexpected(std::string("no"));
    const std::expected<int, std::string> plain_one = 1;
    struct Case {
        const char* what;
        bool got, want;
    } cases[] = {
        {"same value", one == other_one, true},
        {"other value", one == two, false},
        {"value and error", one == failed, false},
        {"same error", failed == Text(unexpected(std::string("no"))), true},
        {"against a value", one == 1, true},
        {"a value on the left", 2 == one, false},
        {"against an error", failed == unexpected(std::string("no")), true},
        {"against a plain std::expected", one == plain_one, true},
        {"a plain std::expected on the left", plain_one == two, false},
        {"not equal", one != two, true},
        {"of another value type", one == Expected<long, std::string>(1L), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    using Done = Expected<void, std::string>;
    EXPECT_EQ(Done(), Done());
    EXPECT_NE(Done(), Done(unexpected("no")));
}

// GCC 12 at -O2 takes the unused error member of a std::expected destroyed here for
// uninitialised; the warning is the compiler's, not the code's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(Expected, TakesPlainStdExpectedAndMoveOnlyValues) {
    std::expected<std::unique_ptr<int>, std::string> plain = std::make_unique<int>(4);
    Expected<std::unique_ptr<int>, std::string> moved = std::move(plain);
    ASSERT_TRUE(moved);
    EXPECT_EQ(**moved, 4);
    Expected<std::unique_ptr<int>, std::string> taken = std::move(moved);
    EXPECT_EQ(**taken, 4);
    taken = unexpected("gone");
    EXPECT_EQ(taken.error(), "gone");
}
#pragma GCC diagnostic pop

TEST(Expected, MapErrorTurnsTheErrorAndMovesTheValueThrough) {
    const auto length = [](const std::string& error) { return error.size(); };
    Expected<std::unique_ptr<int>, std::string> value = std::make_unique<int>(5);
    Expected<std::unique_ptr<int>, std::size_t> moved = map_error(std::move(value), length);
    ASSERT_TRUE(moved);
    EXPECT_EQ(**moved, 5);
    EXPECT_EQ(map_error(Expected<int, std::string>(unexpected("four")), length),
              (Expected<int, std::size_t>(unexpected(4u))));
    EXPECT_EQ(map_error(Expected<void, std::string>(), length), (Expected<void, std::size_t>()));
    EXPECT_EQ(map_error(Expected<void, std::string>(unexpected("no")), length).error(), 2u);
}

}  // namespace
}  // namespace praxle
