#include "context/token_rate.hpp"

#include <gtest/gtest.h>

#include "context/history.hpp"
#include "context/tests/chat_builders.hpp"
#include "context/tests/chat_fixture.hpp"

namespace praxle::desktop {
namespace {

class TokenRateTest : public ::testing::Test {
  protected:
    std::optional<double> stored_rate(const std::string& chat) {
        auto value = storage::query_one(
            db.conn(), "SELECT token_rate FROM chat_sessions WHERE id = ?1", {chat},
            [](const storage::Row& row) { return storage::row_get_opt_f64(row, 0); });
        EXPECT_TRUE(value);
        return value && *value ? **value : std::nullopt;
    }
    void set_stored(const std::string& chat, storage::Param value) {
        db.exec("UPDATE chat_sessions SET token_rate = ?2 WHERE id = ?1", {chat, value});
    }

    testing::ChatFixture db;
};

TEST_F(TokenRateTest, ReadOnceThenCached) {
    std::string chat = db.add_chat().id;
    set_stored(chat, 2);  // an INTEGER reads as 2.0
    EXPECT_EQ(load_token_rate(db.state(), chat), 2.0f);
    set_stored(chat, 1.5);
    EXPECT_EQ(load_token_rate(db.state(), chat), 2.0f);  // cached for the run

    std::string text = db.add_chat().id;
    set_stored(text, "fast");  // another type reads as no rate
    EXPECT_EQ(load_token_rate(db.state(), text), std::nullopt);
    EXPECT_EQ(load_token_rate(db.state(), "no such chat"), std::nullopt);
}

TEST_F(TokenRateTest, SavesWriteOnlyChanges) {
    std::string chat = db.add_chat().id;
    save_token_rate(db.state(), chat, 2.5f);
    EXPECT_EQ(stored_rate(chat), 2.5);
    set_stored(chat, 1.25);
    save_token_rate(db.state(), chat, 2.5f);  // unchanged: the database is not written
    EXPECT_EQ(stored_rate(chat), 1.25);
    EXPECT_EQ(load_token_rate(db.state(), chat), 2.5f);

    save_token_rate(db.state(), chat, std::nullopt);
    EXPECT_EQ(stored_rate(chat), std::nullopt);
    EXPECT_EQ(load_token_rate(db.state(), chat), std::nullopt);
}

// A chat whose request covered `covered` bytes when its server counted `tokens` prompt tokens.
testing::ChatBuilder measured_chat(std::size_t covered, std::uint32_t tokens) {
    testing::ChatBuilder chat;
    chat.user(std::string(covered, 'u'));
    chat.assistant("answer");
    chat.last().prompt_tokens = tokens;
    chat.user("more");
    return chat;
}

std::optional<float> learned(testing::ChatFixture& db, const std::string& chat_id,
                             const testing::ChatBuilder& chat) {
    TurnPrompt prompt;
    HistoryInputs inputs;
    inputs.session_id = chat_id;
    inputs.model_id = "model";
    inputs.messages = chat.messages;
    inputs.tool_rows = chat.rows;
    inputs.prompt = &prompt;
    learn_token_rate(db.state(), inputs);
    return load_token_rate(db.state(), chat_id);
}

TEST_F(TokenRateTest, LearnedFromOneHistoryOncePerChatAndRun) {
    const std::pair<std::uint32_t, std::optional<float>> cases[] = {
        {2000, 2.5f},          // 5,000 covered bytes per 2,000 tokens
        {999, std::nullopt},   // too few tokens to judge
        {5000, 1.0f},          // the lower edge is accepted
        {1428, std::nullopt},  // 3.5 bytes per token: outside the range
    };
    for (auto [tokens, rate] : cases) {
        std::string chat = db.add_chat().id;
        EXPECT_EQ(learned(db, chat, measured_chat(5000, tokens)), rate) << tokens;
        if (rate) {
            EXPECT_EQ(stored_rate(chat), static_cast<double>(*rate));
        }
    }

    // A new chat has no count yet; it is not looked at again in this run.
    std::string chat = db.add_chat().id;
    testing::ChatBuilder fresh;
    fresh.user("hi");
    EXPECT_EQ(learned(db, chat, fresh), std::nullopt);
    EXPECT_EQ(learned(db, chat, measured_chat(5000, 2000)), std::nullopt);

    // A stored rate is never measured over.
    std::string rated = db.add_chat().id;
    set_stored(rated, 1.5);
    EXPECT_EQ(learned(db, rated, measured_chat(5000, 2000)), 1.5f);
}

}  // namespace
}  // namespace praxle::desktop
