// The compaction commands through the command table, against a fake model server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/tests/command_fixture.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::desktop {
namespace {

class CompactionCommandsTest : public ::testing::Test {
  protected:
    CompactionCommandsTest() : server(test_support::ServerFlavor::Vllm, {model()}) {
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'Local', 'open_ai_compatible', ?1, 'loopback', "
            "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
            {server.base_url()});
        auto chat = storage::insert_session(conn(), std::nullopt, "p", "model", "New chat",
                                            SessionMode::Chat, Access::None, {});
        chat_id = chat->id;
        for (int i = 0; i < 10; ++i) {
            std::string text = "turn " + std::to_string(i) + " ";
            text += std::string(60 - text.size(), 'x');
            (void)storage::insert_message(
                conn(), chat_id, i % 2 == 0 ? ChatRole::User : ChatRole::Assistant, text, false);
        }
        test_support::ScriptedReply reply;
        reply.content = {"The summary."};
        server.set_reply(reply);
    }
    ~CompactionCommandsTest() override { commands.executor.shutdown(); }

    static test_support::FakeModel model() {
        test_support::FakeModel m;
        m.id = "model";
        m.context_length = 134;
        return m;
    }
    // The connection, locked for the expression that uses it.
    DatabaseLock conn() { return commands.state().db.lock(); }
    void exec(std::string_view sql, storage::Params params = {}) {
        ASSERT_TRUE(conn()->execute(sql, params));
    }
    testing::Answer call(std::string name, std::string session) {
        return commands.call(std::move(name), nlohmann::json{{"sessionId", session}}.dump());
    }
    std::vector<std::string> event_types() const {
        std::vector<std::string> types;
        for (const std::string& envelope : commands.events())
            types.push_back(nlohmann::json::parse(envelope)["event"]["type"]);
        return types;
    }

    test_support::FakeModelServer server;
    testing::CommandFixture commands;
    std::string chat_id;
};

TEST_F(CompactionCommandsTest, CompactingAnIdleChatAndListingItsRecords) {
    testing::Answer done = call("compact_session", chat_id);
    ASSERT_TRUE(done.ok) << done.json;
    EXPECT_EQ(done.json, "null");
    EXPECT_EQ(event_types(),
              (std::vector<std::string>{"context_changed", "compaction_added", "context_changed"}));

    auto summary = storage::load_last_compaction(conn(), chat_id);
    ASSERT_TRUE(summary && *summary);
    (void)storage::insert_compaction(conn(), chat_id, (*summary)->first_kept_message_id, "", true);
    testing::Answer listed = call("list_compactions", chat_id);
    ASSERT_TRUE(listed.ok) << listed.json;
    nlohmann::json records = nlohmann::json::parse(listed.json);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["summary"], "The summary.");
    EXPECT_EQ(records[0]["status"], "completed");
    EXPECT_EQ(records[1]["status"], "cut");
    EXPECT_TRUE(listed.json.starts_with("[{\"id\":")) << listed.json;  // the record form
    EXPECT_EQ(call("list_compactions", "nope").json, "[]");
}

TEST_F(CompactionCommandsTest, ContextStateOnDemand) {
    testing::Answer state = call("context_state", chat_id);
    ASSERT_TRUE(state.ok) << state.json;
    nlohmann::json value = nlohmann::json::parse(state.json);
    EXPECT_EQ(value["session_id"], chat_id);
    EXPECT_EQ(value["limit"], 134);
    EXPECT_TRUE(value["error"].is_null());
    EXPECT_TRUE(value["can_compact"]);
    EXPECT_TRUE(commands.events().empty());

    EXPECT_EQ(call("context_state", "nope").json,
              R"({"code":"not_found","message":"chat not found"})");
    testing::Answer missing = commands.call("compact_session", "{}");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(
        missing.json.starts_with("\"invalid args `sessionId` for command "
                                 "`compact_session`"))
        << missing.json;
}

}  // namespace
}  // namespace praxle::desktop
