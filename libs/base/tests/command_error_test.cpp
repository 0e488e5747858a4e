#include "praxle/base/command_error.hpp"

#include <gtest/gtest.h>

namespace praxle {
namespace {

TEST(CommandErrorTest, JsonFormHasCodeWordThenMessage) {
    EXPECT_EQ(command_error_json({ErrorCode::NotFound, "workspace not found"}),
              R"({"code":"not_found","message":"workspace not found"})");
    EXPECT_EQ(command_error_json({ErrorCode::GitHub, "bad \"token\"\n"}),
              R"({"code":"git_hub","message":"bad \"token\"\n"})");
}

TEST(CommandErrorTest, DiagnosticTextUsesCamelCaseNamesAndDebugQuoting) {
    EXPECT_EQ(diagnostic_text({ErrorCode::NotFound, "workspace not found"}),
              R"(CommandError { code: NotFound, message: "workspace not found" })");
    EXPECT_EQ(diagnostic_text({ErrorCode::GitHub, "a \"b\"\\\n"}),
              R"(CommandError { code: GitHub, message: "a \"b\"\\\n" })");
    const std::string_view names[] = {
        "NotFound", "InvalidPath", "InvalidInput", "NeedsConfirmation", "Cancelled",
        "Provider", "Credentials", "Conflict",     "Protected",         "Git",
        "GitHub",   "Busy",        "Storage",      "Internal"};
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(error_code_name(ErrorCode(i)), names[i]);
    }
}

}  // namespace
}  // namespace praxle
