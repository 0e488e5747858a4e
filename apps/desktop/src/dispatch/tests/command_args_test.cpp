#include "dispatch/command_args.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/tests/command_fixture.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle::desktop {
namespace {

template <typename T>
std::string decode_failure(std::string_view args_json, std::string_view key) {
    CommandArgs args("git_log", args_json);
    auto value = args.required<T>(key);
    return value ? std::string("(decoded)") : value.error().json;
}

TEST(CommandArgs, RequiredMembersFailWithTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* args;
        const char* reason;
    };
    const Case cases[] = {
        {R"({})", "command git_log missing required key limit"},
        {R"({"other":1})", "command git_log missing required key limit"},
        {R"({"limit":null})", "invalid type: null, expected u32"},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"limit":"3"})", "invalid type: string \"3\", expected u32"},
        {R"([1,2])", "command git_log missing required key limit"},
        {R"("text")", "command git_log missing required key limit"},
    };
    for (const Case& c : cases) {
        std::string expected;
        json::write_string(expected,
                           std::string("invalid args `limit` for command `git_log`: ") + c.reason);
        EXPECT_EQ(decode_failure<std::uint32_t>(c.args, "limit"), expected) << c.args;
    }
    std::string priority;
    json::write_string(
        priority,
        "invalid args `priority` for command `git_log`: invalid value: integer `256`, "
        "expected u8");
    EXPECT_EQ(decode_failure<std::uint8_t>(R"({"priority":256})", "priority"), priority);
}

// A text that is not JSON at all names what the reader refused, under the member it failed in,
// or else under the argument asked for; it never claims a key is missing.
TEST(CommandArgs, RefusedTextsNameTheReadersReasonNotAMissingKey) {
    struct Case {
        const char* args;
        const char* asked;
        const char* failure;
    };
    const Case cases[] = {
        {R"({"workspaceId":"w","path":"a\ud800b","limit":3})", "workspaceId",
         "invalid args `path` for command `git_log`: lone surrogate \\ud800 in a string at line "
         "1 column 29"},
        {R"({"workspaceId":"\udc00"})", "limit",
         "invalid args `workspaceId` for command `git_log`: lone surrogate \\udc00 in a string at "
         "line 1 column 17"},
        {R"({"limit":3,)", "limit",
         "invalid args `limit` for command `git_log`: EOF while parsing an object at line 1 column "
         "11"},
        {R"({"a\ud800":1})", "limit",
         "invalid args `limit` for command `git_log`: lone surrogate \\ud800 in a string at line 1 "
         "column 4"},
        {R"([1,)", "limit",
         "invalid args `limit` for command `git_log`: EOF while parsing a list at line 1 column 3"},
        {R"("\ud83d")", "limit",
         "invalid args `limit` for command `git_log`: lone surrogate \\ud83d in a string at line 1 "
         "column 2"},
    };
    for (const Case& c : cases) {
        CommandArgs args("git_log", c.args);
        std::string expected;
        json::write_string(expected, c.failure);
        auto value = args.required<std::uint32_t>(c.asked);
        ASSERT_FALSE(value.has_value()) << c.args;
        EXPECT_EQ(value.error().json, expected) << c.args;
        // Every later argument fails the same way; none is read from a half-read object.
        auto optional = args.optional<std::string>("path");
        ASSERT_FALSE(optional.has_value()) << c.args;
    }
    // Blank arguments have no members, like any value that is not an object.
    EXPECT_EQ(
        decode_failure<std::uint32_t>("", "limit"),
        R"("invalid args `limit` for command `git_log`: command git_log missing required key limit")");
}

TEST(CommandArgs, OptionalMembersTakeAbsenceAndNullAlike) {
    CommandArgs args("git_commit", R"({"message":"m","workspaceId":null,"allowProtected":"yes"})");
    auto workspace = args.optional<std::string>("workspaceId");
    ASSERT_TRUE(workspace.has_value());
    EXPECT_FALSE(workspace->has_value());
    auto missing = args.optional<bool>("createFolders");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    auto ill_typed = args.optional<bool>("allowProtected");
    ASSERT_FALSE(ill_typed.has_value());
    EXPECT_EQ(
        ill_typed.error().json,
        R"("invalid args `allowProtected` for command `git_commit`: invalid type: string \"yes\", expected a boolean")");
    EXPECT_EQ(args.required<std::string>("message").value_or(""), "m");
}

TEST(CommandArgs, ArraysOfTextAndRepeatedMembers) {
    CommandArgs args("find_workspaces", R"({"ids":["a","b"],"ids":["c"],"bad":["a",1]})");
    EXPECT_EQ(args.required<std::vector<std::string>>("ids").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"c"});
    auto bad = args.required<std::vector<std::string>>("bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().json.find("invalid type: integer `1`, expected a string"),
              std::string::npos);
}

TEST(CommandDispatch, CommandsFailBeforeTheStateIsRegistered) {
    testing::CommandFixture fixture(/*with_state=*/false);
    testing::Answer answer = fixture.call("app_info");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              R"("command app_info needs the application state, which start-up has not set up")");
    EXPECT_EQ(
        fixture.call("remote_status").json,
        R"("command remote_status needs the remote-access state, which start-up has not set up")");
}

TEST(CommandDispatch, RealCommandsDecodeByKeyAndIgnoreExtraMembers) {
    testing::CommandFixture fixture;
    testing::Answer missing = fixture.call("set_workspace_git", R"({"id":"w"})");
    EXPECT_EQ(
        missing.json,
        R"("invalid args `enabled` for command `set_workspace_git`: command set_workspace_git missing required key enabled")");
    testing::Answer ill_typed = fixture.call("close_workspace", R"({"id":7})");
    EXPECT_EQ(
        ill_typed.json,
        R"("invalid args `id` for command `close_workspace`: invalid type: integer `7`, expected a string")");
    // A command without arguments runs whatever it is sent, even a text that is no JSON.
    EXPECT_TRUE(fixture.call("list_workspaces", "[1,2,3]").ok);
    EXPECT_TRUE(fixture.call("list_workspaces", R"({"x":"\ud800"})").ok);
    EXPECT_EQ(
        fixture.call("close_workspace", R"({"id":"\ud800"})").json,
        R"("invalid args `id` for command `close_workspace`: lone surrogate \\ud800 in a string at line 1 column 8")");
    EXPECT_TRUE(fixture.call("close_workspace", R"({"id":"w","extra":{"deep":[1]}})").ok);
    EXPECT_EQ(fixture.call("App_info").json, R"("Command App_info not found")");
}

TEST(CommandDispatch, AppInfoAnswersVersionFolderAndSchema) {
    testing::CommandFixture fixture;
    testing::Answer answer = fixture.call("app_info");
    ASSERT_TRUE(answer.ok) << answer.json;
    std::string expected = std::string(R"({"version":"0.3.9","data_dir":")") +
                           fixture.dir().path().string() + R"(","schema_version":32})";
    EXPECT_EQ(answer.json, expected);
}

}  // namespace
}  // namespace praxle::desktop
