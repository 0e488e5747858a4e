// Listing a chat's messages whole and a page at a time, with live replies shown as they stand.
#include <gtest/gtest.h>

#include "chat/chat_commands.hpp"
#include "chat/tests/chat_command_fixture.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop::testing {
namespace {

class ChatMessages : public ChatCommandFixture {
  protected:
    // `n` messages m0 … m(n-1) in one chat, alternating user and assistant; returns their ids.
    std::vector<std::string> fill(const std::string& chat, int n) {
        std::vector<std::string> ids;
        DatabaseLock lock = state().db.lock();
        auto done = storage::in_transaction(lock.connection(), [&]() -> storage::Result<void> {
            for (int i = 0; i < n; ++i) {
                auto message = TRY(storage::insert_message(
                    lock.connection(), chat, i % 2 ? ChatRole::Assistant : ChatRole::User,
                    "m" + std::to_string(i), false));
                ids.push_back(message.id);
            }
            return {};
        });
        EXPECT_TRUE(done);
        return ids;
    }

    Json page(const std::string& chat, Json before = nullptr, Json from = nullptr) {
        return ok("list_message_page", {{"sessionId", chat}, {"before", before}, {"from", from}});
    }

    static std::vector<std::string> contents(const Json& messages) {
        std::vector<std::string> texts;
        for (const Json& message : messages)
            texts.push_back(message["content"]);
        return texts;
    }
    static std::vector<std::string> range(int first, int end) {
        std::vector<std::string> texts;
        for (int i = first; i < end; ++i)
            texts.push_back("m" + std::to_string(i));
        return texts;
    }

    std::string add_action(const storage::ChatMessageRecord& message, ActionStatus status) {
        storage::NewToolAction action;
        action.session_id = message.session_id;
        action.message_id = message.id;
        action.call_id = "call-" + message.id;
        action.tool = "workspace_read";
        action.summary = "read";
        action.arguments = R"({"path":"a"})";
        action.status = status;
        action.provider_id = "p";
        action.model_id = "model";
        DatabaseLock lock = state().db.lock();
        auto stored = storage::insert_tool_action(lock.connection(), action);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored->id;
    }
};

TEST_F(ChatMessages, PagesWalkBackTwoHundredAtATime) {
    std::string chat = add_chat().id;
    std::vector<std::string> ids = fill(chat, 450);

    Json newest = page(chat);
    EXPECT_EQ(keys(newest), (std::vector<std::string>{"messages", "actions", "has_older"}));
    EXPECT_EQ(contents(newest["messages"]), range(250, 450));
    EXPECT_EQ(newest["has_older"], true);

    Json middle = page(chat, newest["messages"][0]["id"]);
    EXPECT_EQ(contents(middle["messages"]), range(50, 250));
    EXPECT_EQ(middle["has_older"], true);

    Json oldest = page(chat, middle["messages"][0]["id"]);
    EXPECT_EQ(contents(oldest["messages"]), range(0, 50));
    EXPECT_EQ(oldest["has_older"], false);

    Json before_first = page(chat, ids[0]);
    EXPECT_EQ(
        before_first,
        (Json{{"messages", Json::array()}, {"actions", Json::array()}, {"has_older", false}}));

    // A refresh from a shown message is not cut to a page.
    EXPECT_EQ(contents(page(chat, nullptr, ids[149])["messages"]), range(149, 450));
    EXPECT_EQ(page(chat, nullptr, ids[149])["has_older"], true);
}

TEST_F(ChatMessages, AnchorsOutsideTheChat) {
    std::string chat = add_chat().id;
    std::string other = add_chat().id;
    fill(chat, 200);
    std::string foreign = fill(other, 1)[0];

    Json whole = page(chat);
    EXPECT_EQ(contents(whole["messages"]), range(0, 200));
    EXPECT_EQ(whole["has_older"], false);

    const Json empty{{"messages", Json::array()}, {"actions", Json::array()}, {"has_older", false}};
    for (const char* anchor : {"", "nothing"}) {
        EXPECT_EQ(page(chat, anchor), empty);
        EXPECT_EQ(page(chat, nullptr, anchor), whole);
    }
    EXPECT_EQ(page(chat, foreign), empty);
    EXPECT_EQ(page(chat, nullptr, foreign), whole);

    EXPECT_EQ(page("no-such-chat"), empty);
    EXPECT_EQ(ok("list_messages", {{"sessionId", "no-such-chat"}}), Json::array());
    EXPECT_EQ(failure("list_message_page",
                      {{"sessionId", "no-such-chat"}, {"before", "a"}, {"from", "b"}}),
              error("invalid_input", "a page has one starting point"));
}

TEST_F(ChatMessages, APageCarriesItsActionsAndEveryUnfinishedOne) {
    std::string chat = add_chat().id;
    std::vector<std::string> ids = fill(chat, 260);
    auto message = [&](std::size_t i) {
        DatabaseLock lock = state().db.lock();
        return **storage::load_message(lock.connection(), ids[i]);
    };
    std::string waiting_old = add_action(message(1), ActionStatus::AwaitingApproval);
    add_action(message(3), ActionStatus::Done);
    std::string running_new = add_action(message(259), ActionStatus::Running);
    std::string done_new = add_action(message(101), ActionStatus::Done);

    Json newest = page(chat);
    std::vector<std::string> listed;
    for (const Json& action : newest["actions"])
        listed.push_back(action["id"]);
    EXPECT_EQ(listed, (std::vector<std::string>{waiting_old, running_new, done_new}));
    EXPECT_EQ(newest["actions"][0]["status"], "awaiting_approval");
    EXPECT_FALSE(newest["actions"][0].contains("model_result"));

    Json older = page(chat, ids[60]);
    EXPECT_EQ(older["actions"].size(), 3u);  // its two of m1 and m3, and the running one
    EXPECT_EQ(page(chat, ids[0])["actions"], Json::array());
}

TEST_F(ChatMessages, AStreamingMessageShowsItsLiveReply) {
    std::string chat = add_chat().id;
    add_message(chat, ChatRole::User, "question");
    auto streaming = add_message(chat, ChatRole::Assistant, "", true);
    auto finished = add_message(chat, ChatRole::Assistant, "stored text");
    {
        LiveReply live;
        live.session_id = chat;
        live.content = "live text";
        live.reasoning = "thinking";
        live.stage = storage::ChatStage{storage::ChatStage::Kind::Reading, 10, 200, 0};
        state().live_replies.put(streaming.id, live);
        live.stage.reset();
        state().live_replies.put(finished.id, live);
    }
    Json page_messages = page(chat)["messages"];
    Json listed = ok("list_messages", {{"sessionId", chat}});
    EXPECT_EQ(listed, page_messages);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1]["content"], "live text");
    EXPECT_EQ(listed[1]["reasoning"], "thinking");
    EXPECT_EQ(listed[1]["status"], "streaming");
    EXPECT_EQ(listed[1]["stage"],
              (Json{{"stage", "reading"}, {"processed", 10}, {"total", 200}, {"cached", 0}}));
    EXPECT_EQ(listed[2]["content"], "stored text");
    EXPECT_FALSE(listed[2].contains("stage"));

    // Once the live copy is gone the stored row shows, without a stage.
    state().live_replies.remove_session(chat);
    Json stored = ok("list_messages", {{"sessionId", chat}})[1];
    EXPECT_EQ(stored["content"], "");
    EXPECT_FALSE(stored.contains("stage"));
}

// The page's text byte for byte: every kind of character in a long text, the stage of a live
// reply, an action, and the members in their order.
TEST(MessagePageJson, IsWrittenByteForByte) {
    const std::string kinds =
        "plain \"quoted\" back\\slash /slash \b\t\n\f\r \x01\x1f\x7f "
        "é Ж λ 日本 😀 \xEF\xBF\xBD bad:\xff\xc3(\xe2\x82)\xed\xa0\x80 end";
    const std::string kinds_json =
        R"(plain \"quoted\" back\\slash /slash \b\t\n\f\r \u0001\u001f)"
        "\x7f é Ж λ 日本 😀 \xEF\xBF\xBD bad:\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD)"
        "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end";
    std::string long_text, long_json;
    for (int i = 0; i < 3000; ++i) {
        long_text += kinds;
        long_json += kinds_json;
    }
    MessagePage page;
    storage::ChatMessageRecord question;
    question.id = "m1";
    question.session_id = "s";
    question.content = kinds;
    question.created_at = "2026-01-02T03:04:05Z";
    storage::ChatMessageRecord reply = question;
    reply.id = "m2";
    reply.role = ChatRole::Assistant;
    reply.content = long_text;
    reply.reasoning = "why \"so\"";
    reply.status = MessageStatus::Streaming;
    reply.prompt_tokens = 12;
    reply.stage = storage::ChatStage{storage::ChatStage::Kind::Reading, 3, 40, 1};
    page.messages = {question, reply};
    storage::ToolAction action;
    action.id = "a1";
    action.session_id = "s";
    action.message_id = "m2";
    action.call_id = "c1";
    action.tool = "workspace_read";
    action.summary = "read \"a\"";
    action.arguments = R"({"path":"a"})";
    action.created_at = "2026-01-02T03:04:06Z";
    page.actions = {action};
    page.has_older = true;

    std::string out;
    serialize_message_page(page, out);
    EXPECT_EQ(out,
              R"({"messages":[{"id":"m1","session_id":"s","role":"user","content":")" + kinds_json +
                  R"(","reasoning":"","status":"complete","error":null,"prompt_tokens":null,)"
                  R"("completion_tokens":null,"created_at":"2026-01-02T03:04:05Z","notice":false},)"
                  R"({"id":"m2","session_id":"s","role":"assistant","content":")" +
                  long_json +
                  R"(","reasoning":"why \"so\"","status":"streaming","error":null,)"
                  R"("prompt_tokens":12,"completion_tokens":null,)"
                  R"("created_at":"2026-01-02T03:04:05Z","notice":false,)"
                  R"("stage":{"stage":"reading","processed":3,"total":40,"cached":1}}],)"
                  R"("actions":[{"id":"a1","session_id":"s","message_id":"m2","call_id":"c1",)"
                  R"("tool":"workspace_read","category":"read","summary":"read \"a\"",)"
                  R"("arguments":"{\"path\":\"a\"}","preview":null,"status":"running",)"
                  R"("decision":null,"result":null,"error":null,)"
                  R"("created_at":"2026-01-02T03:04:06Z","finished_at":null,"provider_id":null,)"
                  R"("model_id":null,"provenance":null}],"has_older":true})");
}

}  // namespace
}  // namespace praxle::desktop::testing
