// Checkpoints of streaming replies: the writer copies what grew into the streaming row, never
// over a final save, and an orphaned streaming row is then listed with its text.
#include "reply/checkpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "praxle/test_support/wait.hpp"
#include "reply/live_reply.hpp"
#include "reply/tests/reply_fixture.hpp"

namespace praxle::desktop {
namespace {

namespace ev = providers::events;
using testing::json;

struct CheckpointTest : ::testing::Test {
    testing::ReplyFixture f;
    storage::ChatSession chat = f.add_chat(std::nullopt, Access::None);
    std::string message_id = [this] {
        DatabaseLock lock = f.state().db.lock();
        auto inserted =
            storage::insert_message(lock.connection(), chat.id, ChatRole::Assistant, "", true);
        EXPECT_TRUE(inserted);
        return inserted->id;
    }();
    std::string content;
    std::string reasoning;
    StreamCallbackState stream{f.app,   f.state(), chat.id,     message_id,
                               content, reasoning, std::nullopt};

    std::string row() {
        DatabaseLock lock = f.state().db.lock();
        auto found = storage::load_message(lock.connection(), message_id);
        EXPECT_TRUE(found && *found);
        return std::string(to_word((*found)->status)) + "|" + (*found)->content + "|" +
               (*found)->reasoning;
    }
};

TEST_F(CheckpointTest, WritesWhatGrewAndNeverOverTheFinalSave) {
    EXPECT_EQ(write_reply_checkpoints(f.state()), 0u) << "no reply streams";
    on_stream_event(stream, ev::Reasoning{"let me "});
    on_stream_event(stream, ev::Content{"Hel"});
    send_held_pieces(stream);
    EXPECT_EQ(write_reply_checkpoints(f.state()), 1u);
    EXPECT_EQ(row(), "streaming|Hel|let me ");
    EXPECT_EQ(write_reply_checkpoints(f.state()), 0u) << "nothing grew";
    // A stage alone is no growth.
    on_stream_event(stream, ev::Responded{});
    EXPECT_EQ(write_reply_checkpoints(f.state()), 0u);

    // The step ends: its final save wins over a copy taken before it.
    on_stream_event(stream, ev::Content{"lo"});
    send_held_pieces(stream);
    {
        DatabaseLock lock = f.state().db.lock();
        ASSERT_TRUE(storage::finish_message(lock.connection(), message_id, "Hello", "let me ",
                                            MessageStatus::Complete, std::nullopt, 1, 2));
    }
    EXPECT_EQ(write_reply_checkpoints(f.state()), 0u);
    EXPECT_EQ(row(), "complete|Hello|let me ");
}

TEST_F(CheckpointTest, AnOrphanedStreamingRowIsListedWithItsText) {
    on_stream_event(stream, ev::Content{"partial answer"});
    send_held_pieces(stream);
    ASSERT_EQ(write_reply_checkpoints(f.state()), 1u);
    // The run ends without a final save (the save failed): the live copy goes with the run.
    f.state().live_replies.remove_session(chat.id);
    json page = json::parse(f.call("list_message_page", json{{"sessionId", chat.id}}.dump()));
    ASSERT_EQ(page["messages"].size(), 1u);
    EXPECT_EQ(page["messages"][0]["status"], "streaming");
    EXPECT_EQ(page["messages"][0]["content"], "partial answer");
}

TEST_F(CheckpointTest, TheWriterThreadCatchesUpWhileAReplyStreams) {
    auto writer = std::make_unique<ReplyCheckpoints>(f.fixture.state, std::chrono::milliseconds(5));
    ASSERT_TRUE(writer->running());
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string piece = "p" + std::to_string(i) + " ";
        expected += piece;
        on_stream_event(stream, ev::Content{piece});
        send_held_pieces(stream);
        if (i % 50 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The writer catches up on its own while the copy stays live.
    EXPECT_TRUE(test_support::wait_until(
        "the stored copy to catch up", [&] { return row() == "streaming|" + expected + "|"; },
        [&] { return row(); }));
    writer.reset();
}

}  // namespace
}  // namespace praxle::desktop
