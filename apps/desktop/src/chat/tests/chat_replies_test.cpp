// Queueing a message into a running reply, and cancelling what runs in a chat.
#include <gtest/gtest.h>

#include "chat/chat_commands.hpp"
#include "chat/tests/chat_command_fixture.hpp"
#include "core/run_registry.hpp"

namespace praxle::desktop::testing {
namespace {

class QueueMessage : public ChatCommandFixture {
  protected:
    QueueMessage() {
        chat = add_chat().id;
        run = *register_run(state(), chat, provider_run("p"));
    }
    ~QueueMessage() override { (void)unregister_run(state(), chat); }

    std::string chat;
    RunHandles run;
};

TEST_F(QueueMessage, StoresTheTextAsSentAndMarksTheRun) {
    Json stored = ok("queue_message", {{"sessionId", chat}, {"content", "  and the docs \n"}});
    EXPECT_EQ(stored["role"], "user");
    EXPECT_EQ(stored["content"], "  and the docs \n");
    EXPECT_EQ(stored["status"], "complete");
    EXPECT_TRUE(run_has_queued_message(state(), chat));
    std::vector<Json> announced = events("chat_message_started");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["message"], stored);

    ok("queue_message", {{"sessionId", chat}, {"content", "second"}});
    Json listed = ok("list_messages", {{"sessionId", chat}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], stored);
    EXPECT_EQ(listed[1]["content"], "second");
}

TEST_F(QueueMessage, RefusedUnlessARunTakesMessages) {
    const Json nothing_runs = error("not_found", "nothing is running in this chat");
    EXPECT_EQ(failure("queue_message", {{"sessionId", "idle"}, {"content", "hi"}}), nothing_runs);
    EXPECT_EQ(failure("queue_message", {{"sessionId", "idle"}, {"content", " \n"}}),
              error("invalid_input", "type a message first"));

    struct Case {
        const char* name;
        void (*apply)(AppState&, const std::string&, RunHandles&);
    };
    const Case cases[] = {
        {"closing", [](AppState& s, const std::string& c, RunHandles&) { mark_run_closing(s, c); }},
        {"cancelled",
         [](AppState&, const std::string&, RunHandles& r) { r.cancel_token.cancel(); }},
        {"paused", [](AppState&, const std::string&, RunHandles& r) { r.pause_flag->store(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)unregister_run(state(), chat);
        run = *register_run(state(), chat, provider_run("p"));
        c.apply(state(), chat, run);
        EXPECT_EQ(failure("queue_message", {{"sessionId", chat}, {"content", "hi"}}), nothing_runs);
        EXPECT_FALSE(run_has_queued_message(state(), chat));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(QueueMessage, AFailedStoreLeavesTheRunUnmarked) {
    exec(
        "CREATE TEMP TRIGGER refuse_user BEFORE INSERT ON chat_messages BEGIN SELECT "
        "RAISE(ABORT, 'the disk is full'); END");
    EXPECT_EQ(failure("queue_message", {{"sessionId", chat}, {"content", "hi"}}),
              error("storage", "the disk is full"));
    EXPECT_FALSE(run_has_queued_message(state(), chat));
    EXPECT_TRUE(events().empty());
}

using CancelGeneration = ChatCommandFixture;

TEST_F(CancelGeneration, StopsACompactionBeforeTheReply) {
    std::string chat = add_chat().id;
    EXPECT_EQ(ok("cancel_generation", {{"sessionId", chat}}), false);

    RunHandles run = *register_run(state(), chat, provider_run("p"));
    CancellationToken compaction;
    (void)state().running_compactions.put(chat, RunningCompaction{compaction, 1, "p"});
    EXPECT_EQ(ok("cancel_generation", {{"sessionId", chat}}), true);
    EXPECT_TRUE(compaction.is_cancelled());
    EXPECT_FALSE(run.cancel_token.is_cancelled());
    state().running_compactions.remove(chat);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ok("cancel_generation", {{"sessionId", chat}}), true);
        EXPECT_TRUE(run.cancel_token.is_cancelled());
        EXPECT_TRUE(is_session_running(state(), chat));
    }
    (void)unregister_run(state(), chat);
    EXPECT_EQ(ok("cancel_generation", {{"sessionId", chat}}), false);
}

}  // namespace
}  // namespace praxle::desktop::testing
