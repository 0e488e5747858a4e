// Deleting a chat: what runs stops, the chat's rows go as one, its cached state is forgotten.
#include <gtest/gtest.h>

#include "chat/chat_commands.hpp"
#include "chat/tests/chat_command_fixture.hpp"
#include "core/run_registry.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop::testing {
namespace {

class DeleteSession : public ChatCommandFixture {
  protected:
    DeleteSession() {
        workspace = add_workspace();
        chat = add_chat(workspace).id;
        other = add_chat(workspace).id;
        for (const std::string& id : {chat, other})
            fill(id);
    }

    // A message, a tool action with its team job, a compaction, a task made from the chat and a
    // task that ran in it; and an entry in each of the chat's caches.
    void fill(const std::string& id) {
        auto message = add_message(id, ChatRole::Assistant, "hi");
        {
            DatabaseLock lock = state().db.lock();
            storage::NewToolAction action;
            action.session_id = id;
            action.message_id = message.id;
            action.call_id = "c";
            action.tool = "team_delegate";
            action.summary = "s";
            action.arguments = "{}";
            action.provider_id = "p";
            action.model_id = "model";
            auto stored = storage::insert_tool_action(lock.connection(), action);
            ASSERT_TRUE(stored);
            ASSERT_TRUE(lock->execute(
                "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, "
                "created_at) VALUES (?1, ?2, 'find_usages', 'p', 'model', 'done', "
                "'2025-01-01T00:00:00.000Z')",
                {stored->id, id}));
            ASSERT_TRUE(
                storage::insert_compaction(lock.connection(), id, message.id, "summary", false));
            for (const char* column : {"parent_session_id", "session_id"}) {
                storage::NewTask task;
                task.workspace_id = workspace;
                task.title = std::string(column) + " of " + id;
                task.prompt = "p";
                task.provider_id = "p";
                task.model_id = "model";
                auto inserted = storage::insert_task(lock.connection(), task);
                ASSERT_TRUE(inserted);
                ASSERT_TRUE(
                    lock->execute("UPDATE tasks SET " + std::string(column) + " = ?2 WHERE id = ?1",
                                  {inserted->id, id}));
            }
        }
        (void)state().session_roots.put(id, "listing");
        ContextState context;
        context.session_id = id;
        (void)state().context_states.put(id, context);
        state().pending_compactions.insert(id);
        (void)state().token_rates.put(id, TokenRateEntry{});
    }

    // Rows and cache entries that name the chat, table by table.
    std::vector<std::int64_t> traces(const std::string& id) {
        std::vector<std::int64_t> found;
        for (const char* table : {"chat_sessions WHERE id", "chat_messages WHERE session_id",
                                  "tool_actions WHERE session_id", "team_jobs WHERE session_id",
                                  "chat_compactions WHERE session_id",
                                  "tasks WHERE parent_session_id", "tasks WHERE session_id"})
            found.push_back(count("SELECT COUNT(*) FROM " + std::string(table) + " = ?1", {id}));
        auto in = [&](auto& table) { return std::int64_t(table.contains(id)); };
        found.push_back(in(state().session_roots));
        found.push_back(in(state().context_states));
        found.push_back(in(state().pending_compactions));
        found.push_back(in(state().token_rates));
        return found;
    }

    const std::vector<std::int64_t> everything{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::string workspace;
    std::string chat;
    std::string other;
};

TEST_F(DeleteSession, TheChatGoesWithWhatHangsOnIt) {
    const std::string ran_in = *scalar("SELECT id FROM tasks WHERE session_id = ?1", {chat});
    EXPECT_EQ(traces(chat), everything);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ok("delete_session", {{"sessionId", chat}}), nullptr);

    EXPECT_EQ(traces(chat), std::vector<std::int64_t>(everything.size(), 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = ?1 AND session_id IS NULL", {ran_in}),
              1);
    EXPECT_EQ(traces(other), everything);
    EXPECT_EQ(ok("delete_session", {{"sessionId", "never-was"}}), nullptr);
    EXPECT_TRUE(events().empty());
}

TEST_F(DeleteSession, ARefusedDeleteKeepsEverything) {
    exec(
        "CREATE TEMP TRIGGER keep_chats BEFORE DELETE ON chat_sessions BEGIN SELECT "
        "RAISE(ABORT, 'chats are kept'); END");
    EXPECT_EQ(failure("delete_session", {{"sessionId", chat}}), error("storage", "chats are kept"));
    EXPECT_EQ(traces(chat), everything);
}

TEST_F(DeleteSession, StopsTheReplyOrTheCompactionAndReturnsAtOnce) {
    RunHandles run = *register_run(state(), chat, provider_run("p"));
    EXPECT_EQ(ok("delete_session", {{"sessionId", chat}}), nullptr);
    EXPECT_TRUE(run.cancel_token.is_cancelled());
    // The reply unregisters itself when it notices.
    EXPECT_TRUE(is_session_running(state(), chat));
    (void)unregister_run(state(), chat);

    CancellationToken compaction;
    (void)state().running_compactions.put(other, RunningCompaction{compaction, 1, "p"});
    EXPECT_EQ(ok("delete_session", {{"sessionId", other}}), nullptr);
    EXPECT_TRUE(compaction.is_cancelled());
    EXPECT_EQ(traces(other)[0], 0);
}

TEST_F(DeleteSession, ArgumentErrors) {
    EXPECT_EQ(failure("delete_session", {{"sessionId", 5}}),
              "invalid args `sessionId` for command `delete_session`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(traces(chat), everything);
}

}  // namespace
}  // namespace praxle::desktop::testing
