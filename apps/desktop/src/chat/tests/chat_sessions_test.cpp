// The chat list, create_session and the commands that change a chat.
#include <gtest/gtest.h>

#include "chat/chat_commands.hpp"
#include "chat/tests/chat_command_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

class ChatSessions : public ChatCommandFixture {
  protected:
    // Makes every chat look untouched for a while, so that a change moves one to the front.
    void age_all() { exec("UPDATE chat_sessions SET updated_at = '2020-01-01T00:00:00.000Z'"); }
};

TEST_F(ChatSessions, NewChatHasItsDefaultsAndTheExactForm) {
    std::string workspace = add_workspace();
    Json chat = ok("create_session", {{"workspaceId", workspace},
                                      {"providerId", "p"},
                                      {"modelId", "qwen"},
                                      {"mode", "brainstorm"},
                                      {"access", "edit"},
                                      {"skills", {"b", "a", "b"}}});
    EXPECT_EQ(keys(chat),
              (std::vector<std::string>{"id", "workspace_id", "provider_id", "model_id", "title",
                                        "mode", "access", "approval", "thinking", "skills",
                                        "created_at", "updated_at"}));
    EXPECT_EQ(chat["workspace_id"], workspace);
    EXPECT_EQ(chat["provider_id"], "p");
    EXPECT_EQ(chat["model_id"], "qwen");
    EXPECT_EQ(chat["title"], "New chat");
    EXPECT_EQ(chat["mode"], "brainstorm");
    EXPECT_EQ(chat["access"], "edit");
    EXPECT_EQ(chat["approval"], "manual");
    EXPECT_EQ(chat["thinking"], "default");
    EXPECT_EQ(chat["skills"], Json({"b", "a", "b"}));
    EXPECT_EQ(chat["created_at"], chat["updated_at"]);
    EXPECT_TRUE(events().empty());

    Json without_workspace = ok("create_session", {{"workspaceId", nullptr},
                                                   {"providerId", "p"},
                                                   {"modelId", "qwen"},
                                                   {"mode", "chat"},
                                                   {"access", "none"},
                                                   {"skills", Json::array()}});
    EXPECT_TRUE(without_workspace["workspace_id"].is_null());
    EXPECT_EQ(without_workspace["skills"], Json::array());
}

TEST_F(ChatSessions, CreateRefusals) {
    struct Case {
        const char* name;
        Json workspace;
        const char* provider;
        const char* access;
        Json expected;
    };
    const Case cases[] = {
        {"tools without a workspace", nullptr, "p", "ask",
         error("invalid_input", "tool access needs a workspace")},
        {"the provider is checked first", nullptr, "gone", "ask",
         error("not_found", "provider not found")},
        {"unknown workspace", "nowhere", "p", "none",
         error("storage", "FOREIGN KEY constraint failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure("create_session", {{"workspaceId", c.workspace},
                                             {"providerId", c.provider},
                                             {"modelId", "m"},
                                             {"mode", "chat"},
                                             {"access", c.access},
                                             {"skills", Json::array()}}),
                  c.expected);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions"), 0);
}

TEST_F(ChatSessions, ListsTheChatsOfOneWorkspaceNewestChangeFirst) {
    std::string workspace = add_workspace();
    std::string first = add_chat(workspace).id;
    std::string second = add_chat(workspace).id;
    std::string loose = add_chat().id;
    age_all();
    ok("rename_session", {{"sessionId", first}, {"title", "Moved up"}});

    Json listed = ok("list_sessions", {{"workspaceId", workspace}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], first);
    EXPECT_EQ(listed[0]["title"], "Moved up");
    EXPECT_EQ(listed[1]["id"], second);

    for (const Json& args : {Json::object(), Json{{"workspaceId", nullptr}}}) {
        Json none = ok("list_sessions", args);
        ASSERT_EQ(none.size(), 1u);
        EXPECT_EQ(none[0]["id"], loose);
    }
    EXPECT_EQ(ok("list_sessions", {{"workspaceId", "nowhere"}}), Json::array());
}

TEST_F(ChatSessions, EachChangeIsStoredAndMovesTheChat) {
    std::string workspace = add_workspace();
    exec(
        "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
        "('q', 'Other', 'ollama', 'http://127.0.0.1:9', 'loopback', '2025-01-01T00:00:00.000Z', "
        "'2025-01-01T00:00:00.000Z')");
    struct Case {
        const char* command;
        Json args;
        const char* key;
        Json expected;
    };
    const Case cases[] = {
        {"set_session_model", {{"providerId", "q"}, {"modelId", "llama"}}, "model_id", "llama"},
        {"rename_session", {{"title", " \t Fix the build \n"}}, "title", "Fix the build"},
        {"set_session_mode", {{"mode", "brainstorm"}}, "mode", "brainstorm"},
        {"set_session_skills", {{"skills", {"x", "x"}}}, "skills", Json({"x", "x"})},
        {"set_session_skills", {{"skills", Json::array()}}, "skills", Json::array()},
        {"set_session_access", {{"access", "agent"}}, "access", "agent"},
        {"set_session_approval", {{"approval", "accept_edits"}}, "approval", "accept_edits"},
        {"set_session_thinking", {{"thinking", "high"}}, "thinking", "high"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string id = add_chat(workspace).id;
        age_all();
        Json args = c.args;
        args["sessionId"] = id;
        Json changed = ok(c.command, args);
        EXPECT_EQ(changed[c.key], c.expected);
        EXPECT_GT(changed["updated_at"].get<std::string>(), "2020-01-01T00:00:00.000Z");
        Json listed = ok("list_sessions", {{"workspaceId", workspace}});
        EXPECT_EQ(listed[0], changed);

        args["sessionId"] = "missing";
        EXPECT_EQ(failure(c.command, args), error("not_found", "chat not found"));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE provider_id = 'q'"), 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(ChatSessions, ChangeRefusalsLeaveTheChatAsItWas) {
    std::string loose = add_chat().id;
    struct Case {
        const char* command;
        Json args;
        Json expected;
    };
    const Case cases[] = {
        {"set_session_access",
         {{"sessionId", loose}, {"access", "edit"}},
         error("invalid_input", "tool access needs a workspace")},
        {"rename_session",
         {{"sessionId", loose}, {"title", "  \t "}},
         error("invalid_input", "the title cannot be empty")},
        {"rename_session",
         {{"sessionId", "missing"}, {"title", " "}},
         error("invalid_input", "the title cannot be empty")},
        {"set_session_model",
         {{"sessionId", loose}, {"providerId", "gone"}, {"modelId", "m"}},
         error("storage", "FOREIGN KEY constraint failed")},
    };
    Json before = ok("list_sessions", Json::object());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(failure(c.command, c.args), c.expected);
    }
    EXPECT_EQ(ok("list_sessions", Json::object()), before);

    // Any approval may be set without a workspace, and access none is always allowed.
    EXPECT_EQ(
        ok("set_session_approval", {{"sessionId", loose}, {"approval", "bypass"}})["approval"],
        "bypass");
    EXPECT_EQ(ok("set_session_access", {{"sessionId", loose}, {"access", "none"}})["access"],
              "none");
}

TEST_F(ChatSessions, ArgumentErrorsComeBeforeAnyWork) {
    std::string id = add_chat().id;
    EXPECT_EQ(failure("set_session_mode", {{"sessionId", id}, {"mode", "Chat"}}),
              "invalid args `mode` for command `set_session_mode`: unknown variant `Chat`, "
              "expected `chat` or `brainstorm`");
    EXPECT_EQ(failure("rename_session", {{"title", "x"}}),
              "invalid args `sessionId` for command `rename_session`: command rename_session "
              "missing required key sessionId");
    EXPECT_EQ(failure("create_session", {{"workspaceId", 3}}),
              "invalid args `workspaceId` for command `create_session`: invalid type: integer "
              "`3`, expected a string");
    EXPECT_EQ(failure("set_session_skills", {{"sessionId", id}, {"skills", {"a", 1}}}),
              "invalid args `skills` for command `set_session_skills`: invalid type: integer "
              "`1`, expected a string");
}

TEST(Settling, AccessAndApprovalDecideWhichJobsStop) {
    struct Case {
        Access access;
        Approval approval;
        std::optional<bool> changing_only;
    };
    const Case cases[] = {
        {Access::None, Approval::Bypass, false}, {Access::None, Approval::Plan, false},
        {Access::Ask, Approval::Manual, true},   {Access::Ask, Approval::Plan, true},
        {Access::Edit, Approval::Plan, true},    {Access::Agent, Approval::Plan, true},
        {Access::Edit, Approval::Manual, {}},    {Access::Agent, Approval::AcceptEdits, {}},
        {Access::Agent, Approval::Auto, {}},     {Access::Edit, Approval::Bypass, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_word(c.access)) + " " + std::string(to_word(c.approval)));
        EXPECT_EQ(settling_for(c.access, c.approval), c.changing_only);
    }
}

}  // namespace
}  // namespace praxle::desktop::testing
