#include "context/kept_tail.hpp"

#include <gtest/gtest.h>

#include "context/tests/chat_builders.hpp"

namespace praxle::desktop {
namespace {

using testing::ChatBuilder;

std::optional<std::string> tail(const ChatBuilder& chat, std::uint64_t budget,
                                std::optional<std::string_view> current = std::nullopt) {
    ToolRowsByMessage rows = group_tool_rows(chat.rows);
    return select_kept_tail(chat.messages, rows, current, budget);
}

TEST(KeptTail, StartsAtAUserMessageWithinTheBudget) {
    ChatBuilder chat;
    chat.user("aaaaaaaaaa");                                  // m0: 10
    chat.assistant("bbbbbbbbbb");                             // m1: 10
    chat.user("cccccccccc");                                  // m2: 10
    chat.assistant("dddddddddd");                             // m3: 10
    chat.call("workspace_read", "{}", std::string(18, 'r'));  // m3 costs 30 in all

    EXPECT_EQ(tail(chat, 1000), std::nullopt);  // everything fits from the first user message
    EXPECT_EQ(tail(chat, 40), "m2");
    EXPECT_EQ(tail(chat, 50), "m2");  // m1 fits too, but the tail starts at a user message
    // The newest message alone is over the budget: it is kept all the same.
    EXPECT_EQ(tail(chat, 5), "m3");
    // Only what lies before the current message counts.
    EXPECT_EQ(tail(chat, 15, "m2"), "m1");
    EXPECT_EQ(tail(chat, 1000, "m0"), std::nullopt);

    // Notices, errors and empty messages without tool rows are not usable and cost nothing.
    ChatBuilder gaps;
    gaps.assistant("welcome");  // m0: the first usable message is no user message
    gaps.user("uuuu");          // m1
    gaps.add(ChatRole::Assistant, std::string(500, 'e'), MessageStatus::Error);
    gaps.assistant(std::string(500, 'n'));
    gaps.last().notice = true;
    gaps.assistant("");
    gaps.assistant("ok");
    EXPECT_EQ(tail(gaps, 100), "m1");
}

// A reply cut off by a crash (interrupted, or left streaming) is kept and summarised like a
// stopped reply's partial text; one cut off before any text is neither.
TEST(KeptTail, CutOffRepliesCountLikeStoppedOnesWithTheirText) {
    auto chat_with = [](MessageStatus cut_off) {
        ChatBuilder chat;
        chat.user(std::string(10, 'a'));                                // m0
        chat.add(ChatRole::Assistant, std::string(10, 'b'), cut_off);   // m1
        chat.user(std::string(10, 'c'));                                // m2
        chat.add(ChatRole::Assistant, "", MessageStatus::Interrupted);  // m3
        return chat;
    };
    const ChatBuilder stopped = chat_with(MessageStatus::Cancelled);
    // m1's 10 bytes count: from m0 on the chat no longer fits 25 bytes, and the empty m3, the
    // newest row, is never where a tail starts.
    EXPECT_EQ(tail(stopped, 25), "m2");
    EXPECT_EQ(tail(stopped, 1), "m2");
    EXPECT_EQ(tail(stopped, 30), std::nullopt);
    ToolRowsByMessage no_rows;
    auto entries = [&](const ChatBuilder& chat) {
        std::vector<std::string> texts;
        for (const TranscriptEntry& entry : transcript_entries(chat.messages, 0, 4, no_rows))
            texts.push_back(entry.text);
        return texts;
    };
    EXPECT_EQ(entries(stopped), (std::vector<std::string>{"USER: " + std::string(10, 'a'),
                                                          "ASSISTANT: " + std::string(10, 'b'),
                                                          "USER: " + std::string(10, 'c')}));
    for (MessageStatus cut_off : {MessageStatus::Interrupted, MessageStatus::Streaming}) {
        SCOPED_TRACE(to_word(cut_off));
        const ChatBuilder chat = chat_with(cut_off);
        for (std::uint64_t budget : {1u, 25u, 30u})
            EXPECT_EQ(tail(chat, budget), tail(stopped, budget)) << budget;
        EXPECT_EQ(entries(chat), entries(stopped));
    }
}

TEST(KeptTail, AgainstTheCompactionInUse) {
    ChatBuilder chat;
    for (int i = 0; i < 6; ++i)
        chat.add(i % 2 == 0 ? ChatRole::User : ChatRole::Assistant, std::string(10, 'x'));
    ToolRowsByMessage rows = group_tool_rows(chat.rows);
    ASSERT_EQ(select_kept_tail(chat.messages, rows, std::nullopt, 25), "m4");

    storage::Compaction at_two = chat.compaction("m2", "s");
    storage::Compaction at_four = chat.compaction("m4", "s");
    storage::Compaction gone = chat.compaction("m9", "s");
    EXPECT_EQ(kept_tail_start(chat.messages, rows, std::nullopt, 25, &at_two), "m4");
    EXPECT_EQ(kept_tail_start(chat.messages, rows, std::nullopt, 25, &at_four), std::nullopt);
    EXPECT_EQ(kept_tail_start(chat.messages, rows, std::nullopt, 25, &gone), "m4");
    EXPECT_EQ(kept_tail_start(chat.messages, rows, std::nullopt, 25, nullptr), "m4");
}

TEST(KeptTail, TranscriptEntries) {
    ChatBuilder chat;
    chat.user("hi");
    chat.assistant("Reading.");
    std::string result(2047, 'r');
    result += "\u00e9";  // its second byte is byte 2048: the cut steps back before it
    result += std::string(8000, 's');
    chat.call("workspace_read", "{\"path\":\"a\"}", result);
    chat.call("git_status", std::string(3000, 'a'), "clean");
    chat.add(ChatRole::User, "lost", MessageStatus::Error);
    ToolRowsByMessage rows = group_tool_rows(chat.rows);

    EXPECT_EQ(transcript_entry(chat.messages[0], rows), "USER: hi");
    EXPECT_EQ(transcript_entry(chat.messages[1], rows),
              "ASSISTANT: Reading.\n[workspace_read {\"path\":\"a\"}]\n" + std::string(2047, 'r') +
                  "\n[git_status " + std::string(2048, 'a') + "]\nclean");

    std::vector<TranscriptEntry> entries = transcript_entries(chat.messages, 0, 3, rows);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].index, 1u);
}

}  // namespace
}  // namespace praxle::desktop
