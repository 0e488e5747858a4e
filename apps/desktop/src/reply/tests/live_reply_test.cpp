#include "reply/live_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply/tests/reply_fixture.hpp"

namespace praxle::desktop {
namespace {

namespace ev = providers::events;
using testing::json;

struct LiveReplyTest : ::testing::Test {
    testing::ReplyFixture f;
    std::string content;
    std::string reasoning;
    StreamCallbackState stream{f.app, f.state(), "chat", "m1", content, reasoning, std::nullopt};

    std::vector<json> deltas() const { return f.sink.of_type("chat_delta"); }
    std::vector<json> stages() const { return f.sink.of_type("chat_stage"); }
    LiveReply live(const std::string& id = "m1") { return f.state().live_replies.get(id).value(); }
};

// The pieces of one side that follow each other go out as one delta: when the other side's piece
// comes, at a stage, or when the held pieces are sent (after each read of the answer).
TEST_F(LiveReplyTest, HeldPiecesGoOutJoinedWithUtf16OffsetsOfEachSide) {
    on_stream_event(stream, ev::Content{"abc"});
    on_stream_event(stream, ev::Content{"é"});
    EXPECT_EQ(content, "abcé") << "the turn's own text grows at once";
    EXPECT_TRUE(deltas().empty());
    on_stream_event(stream, ev::Reasoning{"🙂"});
    on_stream_event(stream, ev::Content{"🙂x"});
    send_held_pieces(stream);
    send_held_pieces(stream);  // nothing held: nothing sent
    on_stream_event(stream, ev::Reasoning{"日"});
    on_stream_event(stream, ev::ToolCallDelta{});  // no event of its own: the pieces stay held
    on_stream_event(stream, ev::Reasoning{"本"});
    on_stream_event(stream, ev::Content{""});
    on_stream_event(stream, ev::Responded{});

    struct Expect {
        std::string content, reasoning;
        unsigned content_at, reasoning_at;
    };
    const std::vector<Expect> expected = {
        {"abcé", "", 0, 0},
        {"", "🙂", 4, 0},
        {"🙂x", "", 4, 2},
        {"", "日本", 7, 2},
    };
    auto sent = deltas();
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i]["session_id"], "chat");
        EXPECT_EQ(sent[i]["message_id"], "m1");
        EXPECT_EQ(sent[i]["content"], expected[i].content);
        EXPECT_EQ(sent[i]["reasoning"], expected[i].reasoning);
        EXPECT_EQ(sent[i]["content_at"], expected[i].content_at);
        EXPECT_EQ(sent[i]["reasoning_at"], expected[i].reasoning_at);
    }
    // The stage goes after the pieces that came before it.
    ASSERT_EQ(f.sink.texts().size(), 5u);
    EXPECT_NE(f.sink.texts().back().find("\"type\":\"chat_stage\""), std::string::npos);
    EXPECT_EQ(content, "abcé🙂x");
    EXPECT_EQ(reasoning, "🙂日本");
    LiveReply entry = live();
    EXPECT_EQ(entry.session_id, "chat");
    EXPECT_EQ(entry.content, content);
    EXPECT_EQ(entry.reasoning, reasoning);
    EXPECT_EQ(entry.content_units.count(), 7u);
    EXPECT_EQ(entry.reasoning_units.count(), 4u);
    // The member order of the event's JSON form.
    EXPECT_EQ(f.sink.texts().front(),
              R"({"version":1,"event":{"type":"chat_delta","session_id":"chat","message_id":"m1",)"
              R"("content":"abcé","reasoning":"","content_at":0,"reasoning_at":0}})");
}

TEST_F(LiveReplyTest, ProgressReportsOneStagePerWholePercent) {
    using P = ev::PromptProgress;
    on_stream_event(stream, P{10, 200, 4});
    on_stream_event(stream, P{11, 200, 4});  // still 5 %
    on_stream_event(stream, P{15, 0, 0});    // no total: nothing, and 5 % stays remembered
    on_stream_event(stream, P{11, 200, 4});
    on_stream_event(stream, P{15, 200, 4});
    on_stream_event(stream, P{19, 200, 4});
    on_stream_event(stream, P{300, 200, 0});  // above the total: 150 %
    auto sent = stages();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["stage"],
              json::parse(R"({"stage":"reading","processed":10,"total":200,"cached":4})"));
    EXPECT_EQ(sent[1]["stage"]["processed"], 15);
    EXPECT_EQ(sent[2]["stage"]["processed"], 19);
    EXPECT_EQ(sent[3]["stage"]["processed"], 300);
    EXPECT_EQ(live().stage, (storage::ChatStage{storage::ChatStage::Kind::Reading, 300, 200, 0}));
}

TEST_F(LiveReplyTest, RespondedSetsSentWithoutTouchingThePercentage) {
    on_stream_event(stream, ev::PromptProgress{10, 200, 0});
    on_stream_event(stream, ev::Responded{});
    on_stream_event(stream, ev::PromptProgress{11, 200, 0});  // same 5 %: no event
    on_stream_event(stream, ev::ToolCallDelta{});
    on_stream_event(stream, ev::ContentHeld{});
    auto sent = stages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["stage"], json::parse(R"({"stage":"sent"})"));
    EXPECT_EQ(live().stage, storage::ChatStage{});
    EXPECT_TRUE(live().content.empty());
    EXPECT_TRUE(deltas().empty());
}

TEST_F(LiveReplyTest, ANewRequestStartsWithoutAPercentage) {
    on_stream_event(stream, ev::PromptProgress{10, 200, 0});
    StreamCallbackState retry{f.app, f.state(), "chat", "m1", content, reasoning, std::nullopt};
    on_stream_event(retry, ev::PromptProgress{10, 200, 0});
    EXPECT_EQ(stages().size(), 2u);
}

TEST_F(LiveReplyTest, ListingsShowStreamingMessagesThroughTheirLiveCopy) {
    on_stream_event(stream, ev::Content{"live text"});
    send_held_pieces(stream);
    on_stream_event(stream, ev::Responded{});
    std::vector<storage::ChatMessageRecord> listed(3);
    listed[0].id = "m1";
    listed[0].status = MessageStatus::Streaming;
    listed[1].id = "m1";
    listed[1].status = MessageStatus::Complete;  // already saved: shown as stored
    listed[1].content = "stored";
    listed[2].id = "m2";
    listed[2].status = MessageStatus::Streaming;  // no live copy
    (void)f.state().live_replies.read_overlaid([&] { return std::optional<int>(0); },
                                               [&](int) { return std::span(listed); });
    EXPECT_EQ(listed[0].content, "live text");
    EXPECT_EQ(listed[0].stage, storage::ChatStage{});
    EXPECT_EQ(listed[1].content, "stored");
    EXPECT_EQ(listed[1].stage, std::nullopt);
    EXPECT_EQ(listed[2].content, "");

    drop_live_reply(f.state(), "m1");
    EXPECT_EQ(f.state().live_replies.size(), 0u);
}

}  // namespace
}  // namespace praxle::desktop
