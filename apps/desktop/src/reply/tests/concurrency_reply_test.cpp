// Replies racing the commands that touch them: messages queued while a reply ends, and message
// listings while a reply streams and saves its steps.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "reply/agent_run.hpp"
#include "reply/live_reply.hpp"
#include "reply/tests/reply_server_fixture.hpp"

namespace praxle::desktop {
namespace {

using test_support::Reply;
using test_support::ScriptedReply;
using namespace testing::served;

using ReplyRaceTest = ServedReplyTest;

// A message queued as a reply ends either continues the reply or is refused: none is stored
// without being answered.
TEST_F(ReplyRaceTest, EveryAcceptedQueuedMessageIsAnswered) {
    script({sse(text("ok"))});
    std::mt19937 random(7);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        auto chat = f.add_chat(workspace, Access::Ask);
        auto request = f.start(chat);
        std::atomic<int> finished{0};
        f.sink.on_event([&](const json& e) {
            if (e["type"] == "chat_finished")
                finished.fetch_add(1);
        });
        const int spin = static_cast<int>(random() % 300000);
        std::jthread queuer([&, spin] {
            // Aim at the end of the first step: its message is saved, the run not yet closed.
            while (finished.load() == 0)
                std::this_thread::yield();
            for (int i = 0; i < spin; ++i)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            queue_into_run(f.state(), chat.id, [&](storage::Database& db) {
                return storage::insert_message(db.connection, chat.id, ChatRole::User, "queued",
                                               false)
                    .has_value();
            });
        });
        run_reply(*request);
        queuer.join();
        f.sink.on_event(nullptr);
        auto stored = messages(chat.id);
        EXPECT_EQ(stored.back().role, ChatRole::Assistant);
        EXPECT_FALSE(is_session_running(f.state(), chat.id));
    }
}

// A listing (live-reply lock, then the database) never sees a streaming message lose text: its
// live copy goes only after the row holds the final text.
TEST_F(ReplyRaceTest, ListingsNeverSeeAStepLoseItsText) {
    ScriptedReply reply = text("done");
    for (int i = 0; i < 50; ++i)
        reply.reasoning.push_back("piece " + std::to_string(i) + " ");
    script({sse(reply)});
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat);
    const std::string message_id = request->assistant_message_id;
    std::atomic<bool> done{false};
    std::jthread lister([&] {
        std::size_t longest = 0;
        while (!done.load()) {
            auto listed = f.state().live_replies.read_overlaid(
                [&]() -> std::optional<std::vector<storage::ChatMessageRecord>> {
                    DatabaseLock db = f.state().db.lock();
                    auto message = storage::load_message(db.connection(), message_id);
                    if (!message || !*message)
                        return std::nullopt;
                    return std::vector<storage::ChatMessageRecord>{**message};
                },
                [](std::vector<storage::ChatMessageRecord>& messages) {
                    return std::span(messages);
                });
            ASSERT_TRUE(listed);
            EXPECT_GE((*listed)[0].reasoning.size(), longest);
            longest = std::max(longest, (*listed)[0].reasoning.size());
        }
    });
    run_reply(*request);
    done = true;
}

}  // namespace
}  // namespace praxle::desktop
