#include "context/summarise.hpp"

#include <gtest/gtest.h>

#include "context/tests/chat_builders.hpp"
#include "context/tests/model_fixture.hpp"
#include "core/session_caches.hpp"

namespace praxle::desktop {
namespace {

using testing::ChatBuilder;

std::vector<TranscriptEntry> entries_of(const ChatBuilder& chat) {
    ToolRowsByMessage rows = group_tool_rows(chat.rows);
    return transcript_entries(chat.messages, 0, chat.messages.size(), rows);
}

TEST(SummaryTranscript, NewestFirstWithTheOldestUserMessageReserved) {
    ChatBuilder chat;
    chat.assistant("hello");      // ASSISTANT: hello (16)
    chat.user("fix the parser");  // USER: fix the parser (20), the reserved one
    chat.assistant(std::string(30, 'a'));
    chat.user("and the lexer");
    chat.assistant(std::string(30, 'b'));
    std::vector<TranscriptEntry> entries = entries_of(chat);

    // Everything fits: all entries in order, the earlier summary first.
    EXPECT_EQ(summary_transcript(entries, chat.messages, "old notes", 10000),
              "EARLIER SUMMARY:\nold notes\n\nASSISTANT: hello\n\nUSER: fix the parser\n\n"
              "ASSISTANT: " +
                  std::string(30, 'a') +
                  "\n\nUSER: and the lexer\n\nASSISTANT: " + std::string(30, 'b'));

    // cap 140: reserve min(35, 22) = 22, room 140 - 22 - 40 = 78. The newest entry (41) is
    // whole, then "USER: and the lexer" (19) fits, then the next is cut to the 12 bytes left
    // and everything older is left out, except the reserved first user message.
    std::string cut = summary_transcript(entries, chat.messages, std::nullopt, 140);
    EXPECT_EQ(cut,
              "USER: fix the parser\n\n[Older messages were left out here.]\n\nASSISTANT: "
              "a\n\nUSER: and the lexer\n\nASSISTANT: " +
                  std::string(30, 'b'));
    EXPECT_LE(cut.size(), 140u);
}

TEST(SummaryTranscript, OnlyTheFirstUserMessageTooLong) {
    ChatBuilder chat;
    chat.user(std::string(500, 'u'));
    chat.assistant("done");
    std::vector<TranscriptEntry> entries = entries_of(chat);
    // cap 200: reserve 50, room 110; "ASSISTANT: done" (15) whole, room 93; the reserved one is
    // cut to 93 + 50 - 2 = 141 bytes, and the marker follows it directly.
    std::string transcript = summary_transcript(entries, chat.messages, std::nullopt, 200);
    EXPECT_EQ(transcript, "USER: " + std::string(135, 'u') +
                              "\n\n[Older messages were left out here.]\n\nASSISTANT: done");

    // Cuts fall on character boundaries: 19 bytes of room keep 18.
    ChatBuilder wide;
    std::string letters;
    for (int i = 0; i < 40; ++i)
        letters += "\u00e9";
    wide.user(letters);
    std::string six = letters.substr(0, 12);
    EXPECT_EQ(summary_transcript(entries_of(wide), wide.messages, std::nullopt, 61),
              "USER: " + six + "\n\n[Older messages were left out here.]");
    EXPECT_EQ(summary_transcript({}, wide.messages, std::nullopt, 100), "");
}

TEST(SummaryTranscript, ShrunkWindows) {
    const std::uint32_t counts[] = {8192, 9000};
    EXPECT_EQ(shrunk_summary_window(25500, 8192, counts), 7736u);  // 8500 × 8192 / 9000
    EXPECT_EQ(shrunk_summary_window(15000, 4096, {}), 2048u);      // min(5000, 4096) / 2
    EXPECT_EQ(shrunk_summary_window(15000, std::nullopt, {}), 2500u);
    const std::uint32_t smaller[] = {100};
    EXPECT_EQ(shrunk_summary_window(3000, 4096, smaller), 500u);
    EXPECT_EQ(shrunk_summary_window(1, std::nullopt, {}), 1u);
}

// A stored chat of ten 60-byte turns, and a summary request over it.
class SummariseTest : public ::testing::Test {
  protected:
    SummariseTest() {
        chat = model.db.add_chat();
        for (int i = 0; i < 10; ++i)
            add_turn(i);
    }
    // Turn i as a 60-byte message, user and assistant in turn.
    void add_turn(int i) {
        std::string text = "turn " + std::to_string(i) + " ";
        text += std::string(60 - text.size(), 'x');
        model.db.add_message(chat.id, i % 2 == 0 ? ChatRole::User : ChatRole::Assistant, text);
    }
    SummaryRequest request(std::uint32_t window = 134) {
        auto messages = storage::load_session_messages(model.db.conn(), chat.id);
        EXPECT_TRUE(messages);
        messages_ = std::move(*messages);
        SummaryRequest r;
        r.session_id = chat.id;
        r.provider_id = "p";
        r.model_id = "model";
        r.cancel = cancel;
        r.on_stored = [this](const storage::Compaction& c) { stored.push_back(c); };
        r.messages = messages_;
        r.window = window;  // keep budget 120 bytes: the last user turn and its answer
        return r;
    }

    testing::ModelFixture model;
    storage::ChatSession chat;
    CancellationToken cancel;
    std::vector<storage::Compaction> stored;
    std::vector<storage::ChatMessageRecord> messages_;
};

TEST_F(SummariseTest, StoresTheTrimmedAnswerAsACompletedCompaction) {
    test_support::ScriptedReply reply;
    reply.reasoning = {"thinking it over"};
    reply.content = {"  Notes", " on the chat.\n"};
    model.server.set_reply(reply);
    auto outcome = summarise_history(model.state(), request());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, SummaryOutcome::Summarised);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].summary, "Notes on the chat.");
    EXPECT_EQ(stored[0].first_kept_message_id, messages_[8].id);
    EXPECT_EQ(stored[0].status, CompactionStatus::Completed);

    auto sent = model.server.requests_to(model.server.chat_path());
    ASSERT_EQ(sent.size(), 1u);
    nlohmann::json body = sent[0].json();
    EXPECT_EQ(body["messages"][0]["content"], kSummariserPrompt);
    EXPECT_EQ(kSummariserPrompt.size(), 361u);
    std::string user = body["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("Summarise this conversation:\n\nUSER: turn 0 "));
    EXPECT_NE(user.find("ASSISTANT: turn 7 "), std::string::npos);
    EXPECT_EQ(user.find("turn 8"), std::string::npos);

    // The next summary starts from the earlier one and covers only what came after it.
    for (int i = 10; i < 14; ++i) {
        add_turn(i);
    }
    model.server.set_reply(testing::answer("Newer notes."));
    ASSERT_EQ(summarise_history(model.state(), request()), SummaryOutcome::Summarised);
    std::string second = model.summary_requests().back();
    EXPECT_TRUE(
        second.starts_with("Summarise this conversation:\n\nEARLIER SUMMARY:\nNotes on "
                           "the chat.\n\nUSER: turn 8 "));
    EXPECT_EQ(second.find("turn 7"), std::string::npos);
    EXPECT_EQ(stored.back().first_kept_message_id, messages_[12].id);
}

// A reply cut off by a crash is summarised like a stopped reply's partial text, whether start-up
// marked it interrupted or a failed final save left it streaming; one cut off before any text is
// left out.
TEST_F(SummariseTest, CutOffRepliesAreSummarisedLikeStoppedOnesWithTheirText) {
    std::vector<std::string> transcripts;
    for (std::string_view status : {"cancelled", "interrupted", "streaming"}) {
        SCOPED_TRACE(status);
        chat = model.db.add_chat();
        model.db.add_message(chat.id, ChatRole::User, "first question", false);
        // A reply that checkpointed some text, then one cut off before any arrived.
        storage::ChatMessageRecord partial =
            model.db.add_message(chat.id, ChatRole::Assistant, "", true);
        ASSERT_TRUE(storage::checkpoint_message(model.db.conn(), partial.id, "half an answer", ""));
        model.db.exec("UPDATE chat_messages SET status = ?2 WHERE id = ?1",
                      {partial.id, std::string(status)});
        model.db.add_message(chat.id, ChatRole::User, "second question", false);
        storage::ChatMessageRecord empty =
            model.db.add_message(chat.id, ChatRole::Assistant, "", true);
        model.db.exec("UPDATE chat_messages SET status = 'interrupted' WHERE id = ?1", {empty.id});
        add_turn(4);  // the kept tail: the last user turn and its answer
        add_turn(5);
        model.server.set_reply(testing::answer("Notes."));
        ASSERT_EQ(summarise_history(model.state(), request()), SummaryOutcome::Summarised);
        transcripts.push_back(model.summary_requests().back());
        EXPECT_EQ(stored.back().first_kept_message_id, messages_[4].id);
    }
    EXPECT_EQ(transcripts[0],
              "Summarise this conversation:\n\nUSER: first question\n\nASSISTANT: half an "
              "answer\n\nUSER: second question");
    EXPECT_EQ(transcripts[1], transcripts[0]);
    EXPECT_EQ(transcripts[2], transcripts[0]);
}

TEST_F(SummariseTest, NothingToSummariseSendsNothing) {
    auto outcome = summarise_history(model.state(), request(100000));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, SummaryOutcome::NothingToSummarise);
    EXPECT_EQ(model.server.count(model.server.chat_path()), 0u);
    cancel.cancel();
    auto cancelled = summarise_history(model.state(), request(100000));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), (CommandError{ErrorCode::Cancelled, "cancelled"}));
}

TEST_F(SummariseTest, UnusableAnswersStoreNothing) {
    test_support::ScriptedReply reasoning_only;
    reasoning_only.reasoning = {"all thought, no answer"};
    test_support::ScriptedReply cut_off = testing::answer("Half a");
    cut_off.finish_reason = "length";
    for (const auto& reply : {reasoning_only, cut_off, testing::answer(" \n\t ")}) {
        model.server.set_reply(reply);
        EXPECT_EQ(summarise_history(model.state(), request()), SummaryOutcome::NotSummarised);
    }
    EXPECT_TRUE(stored.empty());
    auto compactions = storage::load_last_compaction(model.db.conn(), chat.id);
    ASSERT_TRUE(compactions);
    EXPECT_FALSE(*compactions);
}

TEST_F(SummariseTest, RefusedAsTooLongItRetriesWithLessUpToFourRequests) {
    test_support::Reply too_long = test_support::Reply::json(
        R"({"error":{"message":"This model's maximum context length is 300 tokens. However, )"
        R"(you requested 500 tokens (400 in the messages, 100 in the completion)."}})",
        400);
    model.server.script("POST", model.server.chat_path(), {too_long});
    SummaryRequest r = request(400);
    EXPECT_EQ(summarise_history(model.state(), r), SummaryOutcome::NotSummarised);
    std::vector<std::string> sent = model.summary_requests();
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_LT(sent[i].size(), sent[i - 1].size()) << i;
    // The window was unknown: the smaller of two different counts is learned for the model.
    CachedWindow learned = cached_model_window(model.state(), "p", "model");
    EXPECT_TRUE(learned.fresh);
    EXPECT_EQ(learned.window, 300u);

    // Accepted at the fourth request: summarised.
    test_support::FakeModelServer& server = model.server;
    server.script("POST", server.chat_path(),
                  {too_long, too_long, too_long,
                   test_support::Reply::pieces(test_support::openai_sse(testing::answer("Ok.")))});
    EXPECT_EQ(summarise_history(model.state(), request(400)), SummaryOutcome::Summarised);
    EXPECT_EQ(model.summary_requests().size(), 8u);
}

TEST_F(SummariseTest, FailuresNobodyWaitsForGoToStandardError) {
    SummaryRequest unknown = request();
    unknown.provider_id = "gone";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(summarise_history(model.state(), unknown), SummaryOutcome::NotSummarised);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "could not reach the model to compact chat " + chat.id +
                  ": CommandError { code: NotFound, message: \"provider not found\" }\n");

    // The chat goes while its summary is being written: storing it fails.
    model.server.set_reply_handler([&](const test_support::RecordedRequest&) {
        DatabaseLock lock = model.state().db.lock();
        (void)lock->execute("DELETE FROM chat_sessions WHERE id = ?1", {chat.id});
        return testing::answer("Notes.");
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(summarise_history(model.state(), request()), SummaryOutcome::NotSummarised);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "could not store a summary of chat " + chat.id + ": FOREIGN KEY constraint failed\n");
}

}  // namespace
}  // namespace praxle::desktop
