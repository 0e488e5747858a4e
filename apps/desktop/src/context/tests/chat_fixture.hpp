#pragma once
// A migrated database with one provider and helpers that store workspaces, chats, messages and
// tool actions the way the program does.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/state.hpp"
#include "core/tests/state_fixture.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop::testing {

struct ChatFixture {
    ChatFixture() {
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'Local', 'open_ai_compatible', 'http://127.0.0.1:9', 'loopback', "
            "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')");
    }

    AppState& state() { return *fixture.state; }
    // The connection, locked for the expression that uses it.
    DatabaseLock conn() { return fixture.state->db.lock(); }

    void exec(std::string_view sql, storage::Params params = {}) {
        auto done = conn()->execute(sql, params);
        ASSERT_TRUE(done) << done.error().display();
    }

    std::string add_workspace(const std::filesystem::path& root, std::string name = "proj") {
        std::string id = "w" + std::to_string(++workspaces_);
        exec(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES "
            "(?1, ?2, ?3, '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
            {id, name, root.string()});
        return id;
    }

    storage::ChatSession add_chat(std::optional<std::string> workspace_id = std::nullopt,
                                  Access access = Access::None,
                                  SessionMode mode = SessionMode::Chat) {
        std::optional<std::string_view> workspace;
        if (workspace_id)
            workspace = *workspace_id;
        auto chat =
            storage::insert_session(conn(), workspace, "p", "model", "New chat", mode, access, {});
        EXPECT_TRUE(chat) << chat.error().display();
        return *chat;
    }

    storage::ChatMessageRecord add_message(const std::string& chat, ChatRole role,
                                           std::string_view content, bool streaming = false) {
        auto message = storage::insert_message(conn(), chat, role, content, streaming);
        EXPECT_TRUE(message) << message.error().display();
        return *message;
    }

    // A finished tool call of `message` whose result the model was given.
    void add_tool_call(const storage::ChatMessageRecord& message, std::string tool,
                       std::string arguments, std::string model_result) {
        storage::NewToolAction action;
        action.session_id = message.session_id;
        action.message_id = message.id;
        action.call_id = "call" + std::to_string(++calls_);
        action.tool = std::move(tool);
        action.summary = "s";
        action.arguments = std::move(arguments);
        action.provider_id = "p";
        action.model_id = "model";
        auto stored = storage::insert_tool_action(conn(), action);
        ASSERT_TRUE(stored) << stored.error().display();
        storage::ToolActionFinish finish;
        finish.model_result = std::move(model_result);
        auto finished = storage::finish_tool_action(conn(), stored->id, finish);
        ASSERT_TRUE(finished) << finished.error().display();
    }

    StateFixture fixture{true};

  private:
    int workspaces_ = 0;
    int calls_ = 0;
};

}  // namespace praxle::desktop::testing
