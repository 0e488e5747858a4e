// The history of a model turn built from what the database holds, through the turn's own queries.
#include <gtest/gtest.h>

#include "context/history.hpp"
#include "context/prompt_texts.hpp"
#include "context/tests/chat_fixture.hpp"

namespace praxle::desktop {
namespace {

namespace text = prompt_text;

TEST(StoredHistory, ATurnAfterACompaction) {
    testing::ChatFixture db;
    storage::ChatSession chat = db.add_chat();
    db.exec("UPDATE chat_sessions SET thinking = 'high' WHERE id = ?1", {chat.id});
    db.add_message(chat.id, ChatRole::User, "Tidy the parser.");
    auto old_answer = db.add_message(chat.id, ChatRole::Assistant, "Loading the skill first.");
    db.add_tool_call(old_answer, "skill_load", "{\"name\":\"tidy\"}", "Tidy rules.");
    db.add_tool_call(old_answer, "workspace_read", "{\"path\":\"src/parser.rs\"}",
                     std::string(5000, 'p'));
    auto kept = db.add_message(chat.id, ChatRole::User, std::string(3'145'728, 'q'));
    auto current = db.add_message(chat.id, ChatRole::Assistant, "", true);
    auto compaction =
        storage::insert_compaction(db.conn(), chat.id, kept.id, "Parser notes.", false);
    ASSERT_TRUE(compaction);
    db.state().pending_compactions.insert(chat.id);

    auto messages = storage::load_turn_messages(db.conn(), chat.id, kept.id);
    ASSERT_TRUE(messages);
    EXPECT_EQ((*messages)[1].content, "");  // an old assistant text is emptied by the query
    EXPECT_EQ((*messages)[0].content, "Tidy the parser.");
    auto rows = storage::load_tool_history(
        db.conn(), chat.id, kept.id,
        std::span<const std::string_view>(kKeptToolResults.data(), kKeptToolResults.size()));
    ASSERT_TRUE(rows);

    TurnPrompt prompt;
    prompt.system = "sys";
    HistoryInputs inputs;
    inputs.session_id = chat.id;
    inputs.model_id = chat.model_id;
    inputs.messages = *messages;
    inputs.tool_rows = *rows;
    inputs.current_message_id = current.id;
    inputs.prompt = &prompt;
    auto history = build_history(db.state(), inputs);
    ASSERT_TRUE(history) << history.error().message;

    const auto& sent = history->request.messages;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].content, "sys\n\n---\n\n" + std::string(text::kCompactedHead) +
                                   "Parser notes.\n\nThese earlier tool results are still in "
                                   "force and are repeated in full:\n\n[skill_load "
                                   "{\"name\":\"tidy\"}]\nTidy rules.");
    EXPECT_NE(sent[1].content.find("[Praxle left out the middle of this 3.0 MB message here"),
              std::string::npos);
    // The budget lost the summary (13 bytes) and the repeated result (26) to the system message.
    EXPECT_EQ(history->user_cut, (UserCut{3'145'728, 262'104}));
    EXPECT_EQ(history->request.thinking, Thinking::High);
    // The setting as the model step read it is the one sent.
    HistoryInputs stepped = inputs;
    stepped.thinking = Thinking::Off;
    auto read_once = build_history(db.state(), stepped);
    ASSERT_TRUE(read_once) << read_once.error().message;
    EXPECT_EQ(read_once->request.thinking, Thinking::Off);
    EXPECT_TRUE(history->context.pending);
    EXPECT_EQ(history->context.session_id, chat.id);

    // A compaction that cannot be read fails the build with the storage text.
    db.exec("UPDATE chat_compactions SET summary = X'00'");
    auto failed = build_history(db.state(), inputs);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::Storage);
}

}  // namespace
}  // namespace praxle::desktop
