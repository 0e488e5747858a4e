#include "praxle/base/thrown.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace praxle {
namespace {

using Thrown = std::optional<std::string_view>;

std::string what_of(Thrown thrown) {
    return thrown ? "what: " + std::string(*thrown) : "none";
}

TEST(CatchThrown, GivesTheResultOrWhatWasThrown) {
    EXPECT_EQ(catch_thrown([] { return std::string("done"); }, what_of), "done");
    EXPECT_EQ(catch_thrown([]() -> std::string { throw std::runtime_error("disk gone"); }, what_of),
              "what: disk gone");
    // Anything that is not a standard exception has no text, and it is stopped all the same.
    EXPECT_EQ(catch_thrown([]() -> std::string { throw 42; }, what_of), "none");

    int calls = 0;
    catch_thrown([&] { ++calls; }, [&](Thrown) { calls += 10; });
    catch_thrown([&] { throw std::logic_error("x"); }, [&](Thrown) { calls += 10; });
    EXPECT_EQ(calls, 11);
}

TEST(CatchThrown, ACommandsWorkThatThrowsIsAnInternalError) {
    EXPECT_EQ(thrown_internal_error("bad alloc"), (CommandError{ErrorCode::Internal, "bad alloc"}));
    EXPECT_EQ(thrown_internal_error(std::nullopt),
              (CommandError{ErrorCode::Internal, std::string(kJobFailedMessage)}));
}

}  // namespace
}  // namespace praxle
