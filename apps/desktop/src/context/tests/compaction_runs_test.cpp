// Compaction against a fake model server: an idle chat's compaction and its commands, the turn's
// decision inside a reply, cuts, and the context state on demand.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "context/chat_context.hpp"
#include "context/compaction.hpp"
#include "context/history.hpp"
#include "context/session_context.hpp"
#include "context/tests/model_fixture.hpp"
#include "core/run_registry.hpp"
#include "core/session_caches.hpp"
#include "praxle/test_support/hang_bound.hpp"

namespace praxle::desktop {
namespace {

constexpr std::uint32_t kSmallWindow = 134;  // keeps about two 60-byte turns

class CompactionRunsTest : public ::testing::Test {
  protected:
    CompactionRunsTest() : model(kSmallWindow) {
        chat = model.db.add_chat();
        for (int i = 0; i < 10; ++i)
            add_turn(i);
        model.server.set_reply(testing::answer("Summary of the chat."));
    }
    void add_turn(int i) {
        std::string text = "turn " + std::to_string(i) + " ";
        text += std::string(60 - text.size(), 'x');
        last =
            model.db.add_message(chat.id, i % 2 == 0 ? ChatRole::User : ChatRole::Assistant, text);
    }
    AppState& state() { return model.state(); }
    Expected<void, CommandError> compact() { return compact_chat(model.app, state(), chat.id); }
    std::vector<storage::Compaction> compactions() {
        auto listed = list_compactions(state(), chat.id);
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<storage::Compaction>{};
    }
    bool stored_state() { return cached_context_state(state(), chat.id).has_value(); }

    testing::ModelFixture model;
    storage::ChatSession chat;
    storage::ChatMessageRecord last;
};

TEST_F(CompactionRunsTest, AnIdleChatIsSummarisedWithItsStatesSentNotStored) {
    ASSERT_TRUE(compact());
    EXPECT_EQ(model.event_types(),
              (std::vector<std::string>{"context_changed", "compaction_added", "context_changed"}));
    auto events = model.events();
    EXPECT_TRUE(events[0]["state"]["compacting"]);
    EXPECT_EQ(events[0]["state"]["limit"], kSmallWindow);
    EXPECT_EQ(events[1]["compaction"]["summary"], "Summary of the chat.");
    EXPECT_FALSE(events[2]["state"]["compacting"]);
    EXPECT_TRUE(events[2]["state"]["error"].is_null());
    EXPECT_FALSE(stored_state());
    EXPECT_EQ(state().running_compactions.size(), 0u);
    auto baseline = compaction_baseline(state(), chat.id);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->window, kSmallWindow);
    EXPECT_EQ(baseline->used, events[2]["state"]["used"]);
    ASSERT_EQ(compactions().size(), 1u);
}

TEST_F(CompactionRunsTest, AModelThatCannotSummariseChangesNothing) {
    test_support::ScriptedReply thoughts;
    thoughts.reasoning = {"only thinking"};
    model.server.set_reply(thoughts);
    auto failed = compact();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (CommandError{ErrorCode::Provider, std::string(kCouldNotSummarise)}));
    EXPECT_EQ(model.event_types(),
              (std::vector<std::string>{"context_changed", "context_changed"}));
    EXPECT_EQ(model.events()[1]["state"]["error"], kCouldNotSummarise);
    EXPECT_FALSE(compaction_baseline(state(), chat.id));
    EXPECT_TRUE(compactions().empty());

    // A chat too short to cut succeeds without a summary and without an error.
    storage::ChatSession short_chat = model.db.add_chat();
    model.db.add_message(short_chat.id, ChatRole::User, "hi");
    ASSERT_TRUE(compact_chat(model.app, state(), short_chat.id));
    auto closing = model.events().back();
    EXPECT_EQ(closing["state"]["session_id"], short_chat.id);
    EXPECT_TRUE(closing["state"]["error"].is_null());
    EXPECT_FALSE(compaction_baseline(state(), short_chat.id));
}

TEST_F(CompactionRunsTest, RefusalsComeBeforeAnythingIsSent) {
    EXPECT_EQ(compact_chat(model.app, state(), "nope").error(),
              (CommandError{ErrorCode::NotFound, "chat not found"}));
    ASSERT_TRUE(register_run(state(), chat.id, testing::provider_run("p")));
    EXPECT_EQ(compact().error(), (CommandError{ErrorCode::Busy, "a reply started in this chat"}));
    unregister_run(state(), chat.id);
    (void)state().running_compactions.insert(chat.id, RunningCompaction{{}, 99, "p"});
    EXPECT_EQ(compact().error(),
              (CommandError{ErrorCode::Busy, "this chat is already being compacted"}));
    state().running_compactions.remove(chat.id);
    model.db.exec("UPDATE chat_sessions SET provider_id = NULL WHERE id = ?1", {chat.id});
    EXPECT_EQ(compact().error(),
              (CommandError{ErrorCode::InvalidInput,
                            "this chat's provider was deleted; pick another model"}));
    EXPECT_TRUE(model.events().empty());
    EXPECT_EQ(model.server.count(model.server.chat_path()), 0u);
}

TEST_F(CompactionRunsTest, ANewReplySupersedesACompactionThatThenSendsNothingMore) {
    test_support::GatePtr never = model.server.gate();
    model.server.script("POST", model.server.chat_path(),
                        {test_support::Reply::json("{}").hold(never)});
    auto running = std::async(std::launch::async, [&] { return compact(); });
    ASSERT_TRUE(model.server.wait_for_requests(model.server.chat_path(), 1));

    // Meanwhile a second request for the same chat is refused.
    EXPECT_EQ(compact_session(model.app, state(), chat.id).error(),
              (CommandError{ErrorCode::Busy, "this chat is already being compacted"}));

    ASSERT_TRUE(register_run(state(), chat.id, testing::provider_run("p")));
    ASSERT_EQ(running.wait_for(test_support::kHangBound), std::future_status::ready);
    EXPECT_TRUE(running.get());
    EXPECT_EQ(model.event_types(), (std::vector<std::string>{"context_changed"}));
    never->open();
}

TEST_F(CompactionRunsTest, ARequestDuringAReplyIsLeftForIt) {
    ASSERT_TRUE(register_run(state(), chat.id, testing::provider_run("p")));
    ContextState stored;
    stored.session_id = chat.id;
    stored.used = 77;
    set_context_state(state(), stored);
    ASSERT_TRUE(compact_session(model.app, state(), chat.id));
    EXPECT_TRUE(is_compaction_pending(state(), chat.id));
    EXPECT_TRUE(cached_context_state(state(), chat.id)->pending);
    auto events = model.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]["state"]["pending"]);
    EXPECT_EQ(events[0]["state"]["used"], 77);
    EXPECT_EQ(model.server.count(model.server.chat_path()), 0u);

    // The stored state answers while the reply runs, with pending read now.
    state().pending_compactions.remove(chat.id);
    auto answer = context_state(model.app, state(), chat.id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->used, 77u);
    EXPECT_FALSE(answer->pending);
}

TEST_F(CompactionRunsTest, ContextStateWorkedOutWhenNothingIsStored) {
    EXPECT_EQ(context_state(model.app, state(), "nope").error(),
              (CommandError{ErrorCode::NotFound, "chat not found"}));

    // Running, but before its first history build: the fall-back.
    ASSERT_TRUE(register_run(state(), chat.id, testing::provider_run("p")));
    auto early = context_state(model.app, state(), chat.id);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->limit, kSmallWindow);
    EXPECT_TRUE(early->estimated);
    EXPECT_TRUE(early->can_compact);
    EXPECT_FALSE(early->compacting);
    unregister_run(state(), chat.id);

    (void)state().running_compactions.insert(chat.id, RunningCompaction{{}, 5, "p"});
    auto compacting = context_state(model.app, state(), chat.id);
    ASSERT_TRUE(compacting);
    EXPECT_TRUE(compacting->compacting);
    EXPECT_FALSE(stored_state());
    EXPECT_TRUE(model.events().empty());
}

TEST_F(CompactionRunsTest, TheEndOfAReplyRunsThePendingCompaction) {
    ContextState stored;
    stored.session_id = chat.id;
    stored.pending = true;
    set_context_state(state(), stored);
    start_auto_compaction(model.app, state(), chat.id, true);  // cancelled: no compaction
    EXPECT_EQ(model.event_types(), (std::vector<std::string>{"context_changed"}));
    EXPECT_FALSE(model.events()[0]["state"]["pending"]);
    EXPECT_TRUE(cached_context_state(state(), chat.id)->pending);  // not stored again

    start_auto_compaction(model.app, state(), chat.id, false);
    ASSERT_TRUE(model.server.wait_for_requests(model.server.chat_path(), 1));
    model.executor.shutdown();
    EXPECT_EQ(compactions().size(), 1u);
}

// The model turn's view of the chat: its history inputs and a build from them.
class ReplyCompactionTest : public CompactionRunsTest {
  protected:
    ReplyCompactionTest() {
        current = model.db.add_message(chat.id, ChatRole::Assistant, "", true);
        context = std::make_unique<ChatContext>(
            build_chat_context(state(), chat, "p", CancellationToken()));
    }
    TurnHistory build() {
        auto last_compaction = storage::load_last_compaction(model.db.conn(), chat.id);
        std::optional<std::string> first_kept;
        if (*last_compaction)
            first_kept = (**last_compaction).first_kept_message_id;
        messages = *storage::load_turn_messages(model.db.conn(), chat.id, first_kept);
        rows = *storage::load_tool_history(
            model.db.conn(), chat.id, first_kept,
            std::span<const std::string_view>(kKeptToolResults.data(), kKeptToolResults.size()));
        inputs.session_id = chat.id;
        inputs.model_id = chat.model_id;
        inputs.messages = messages;
        inputs.tool_rows = rows;
        inputs.current_message_id = current.id;
        inputs.prompt = &prompt;
        inputs.window = kSmallWindow;
        return *build_history(state(), inputs);
    }
    Expected<TurnHistory, CommandError> settle(bool after_overflow = false) {
        TurnHistory history = build();
        TurnCompaction turn;
        turn.app = &model.app;
        turn.state = &state();
        turn.context = context.get();
        turn.inputs = &inputs;
        turn.window = kSmallWindow;
        turn.after_overflow = after_overflow;
        turn.flags = &flags;
        TRY(settle_turn_compaction(turn, history));
        return history;
    }
    void ask_for_compaction() { state().pending_compactions.insert(chat.id); }

    storage::ChatMessageRecord current;
    std::unique_ptr<ChatContext> context;
    TurnPrompt prompt;
    HistoryInputs inputs;
    std::vector<storage::ChatMessageRecord> messages;
    std::vector<storage::ToolReplay> rows;
    ReplyCompactionFlags flags;
};

TEST_F(ReplyCompactionTest, APendingRequestCompactsAndTheStateIsStoredAndSent) {
    ask_for_compaction();
    auto history = settle();
    ASSERT_TRUE(history) << history.error().message;
    EXPECT_FALSE(is_compaction_pending(state(), chat.id));
    EXPECT_EQ(model.event_types(),
              (std::vector<std::string>{"context_changed", "compaction_added", "context_changed",
                                        "context_changed"}));
    auto events = model.events();
    EXPECT_TRUE(events[0]["state"]["compacting"]);
    EXPECT_FALSE(events[0]["state"]["pending"]);
    EXPECT_FALSE(events[2]["state"]["compacting"]);
    // The new build starts from the summary; its state is the one stored.
    EXPECT_NE(history->request.messages[0].content.find("Summary of the chat."), std::string::npos);
    EXPECT_EQ(cached_context_state(state(), chat.id)->used, history->context.used);
    EXPECT_EQ(compaction_baseline(state(), chat.id)->used, history->prompt_estimate.used);
    EXPECT_FALSE(flags.cut_mode);
}

TEST_F(ReplyCompactionTest, WithoutASummaryTheReplyCutsOnceAndStopsCompacting) {
    test_support::ScriptedReply thoughts;
    thoughts.reasoning = {"only thinking"};
    model.server.set_reply(thoughts);
    ask_for_compaction();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(flags.cut_mode);
    EXPECT_TRUE(flags.cut_recorded);
    auto events = model.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(events[0]["state"]["compacting"]);
    EXPECT_FALSE(events[1]["state"]["compacting"]);
    EXPECT_EQ(events[2]["type"], "compaction_added");
    EXPECT_EQ(events[2]["compaction"]["status"], "cut");
    EXPECT_EQ(events[2]["compaction"]["summary"], "Couldn't compact, oldest messages were dropped");
    std::size_t requests = model.server.count(model.server.chat_path());

    // Later requests of the reply never compact: a new request only cuts (once per reply).
    ask_for_compaction();
    auto later = settle();
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->context.pending);
    EXPECT_FALSE(is_compaction_pending(state(), chat.id));
    EXPECT_EQ(model.server.count(model.server.chat_path()), requests);
    EXPECT_EQ(compactions().size(), 1u);
}

TEST_F(ReplyCompactionTest, AHistoryThatLeavesMessagesOutRecordsOneCutPerReply) {
    flags.cut_mode = true;  // so that only the cut remains to be done
    for (int turn = 0; turn < 3; ++turn) {
        auto history = settle();
        ASSERT_TRUE(history);
        EXPECT_TRUE(history->left_out);
    }
    auto stored = compactions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, CompactionStatus::Cut);
    // The cut keeps the tail that fits, before the message being written.
    EXPECT_NE(stored[0].first_kept_message_id, current.id);

    // A new reply records a cut again; one that cannot be stored is only reported.
    ReplyCompactionFlags next;
    model.db.exec("DELETE FROM chat_sessions WHERE id = ?1", {chat.id});
    ::testing::internal::CaptureStderr();
    cut_history(model.app, state(), chat.id, messages, rows, current.id, 100, next);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "could not record a cut in chat " + chat.id + ": FOREIGN KEY constraint failed\n");
    EXPECT_FALSE(next.cut_recorded);
}

TEST_F(ReplyCompactionTest, ARebuildAfterARefusedPromptOnlyRecordsTheBaseline) {
    ask_for_compaction();
    auto history = settle(true);
    ASSERT_TRUE(history);
    EXPECT_TRUE(is_compaction_pending(state(), chat.id));  // left for the next turn
    EXPECT_EQ(model.server.count(model.server.chat_path()), 0u);
    auto baseline = compaction_baseline(state(), chat.id);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->used, history->prompt_estimate.used);
    EXPECT_EQ(baseline->window, kSmallWindow);
}

}  // namespace
}  // namespace praxle::desktop
