#pragma once
// The chat commands against a real database with one provider "p", the model server of every
// chat made here; tests that start replies point it at a fake model server on loopback. Calls go
// through the command table as the bridge makes them; results and failures come back parsed,
// members in their written order.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::desktop::testing {

using Json = nlohmann::ordered_json;

inline test_support::FakeModel model_named(std::string id) {
    test_support::FakeModel model;
    model.id = std::move(id);
    return model;
}

class ChatCommandFixture : public ::testing::Test {
  protected:
    ChatCommandFixture() {
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'Local', 'open_ai_compatible', ?1, 'loopback', "
            "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
            {"http://127.0.0.1:9/v1"});
    }

    // Starts the fake model server and makes it provider "p".
    test_support::FakeModelServer& model_server() {
        if (!server_) {
            server_.emplace(test_support::ServerFlavor::OpenAi,
                            std::vector<test_support::FakeModel>{model_named("model")});
            exec("UPDATE providers SET base_url = ?1 WHERE id = 'p'", {server_->base_url()});
        }
        return *server_;
    }

    // Replies still running are stopped and their threads joined before the state goes.
    ~ChatCommandFixture() override {
        state().runs.cancel_all();
        commands.executor.shutdown();
        if (server_)
            server_->stop();
    }

    AppState& state() { return commands.state(); }
    // The connection, locked for the expression that uses it.
    DatabaseLock conn() { return state().db.lock(); }

    void exec(std::string_view sql, storage::Params params = {}) {
        DatabaseLock lock = state().db.lock();
        auto done = lock->execute(sql, params);
        ASSERT_TRUE(done) << done.error().display();
    }

    // One value from a one-column query (none for NULL or no row).
    std::optional<std::string> scalar(std::string_view sql, storage::Params params = {}) {
        DatabaseLock lock = state().db.lock();
        auto value = storage::query_one(
            lock.connection(), sql, params,
            [](const storage::Row& row) { return storage::row_get_opt_text(row, 0); });
        EXPECT_TRUE(value) << value.error().display();
        return value && *value ? **value : std::nullopt;
    }
    std::int64_t count(std::string_view sql, storage::Params params = {}) {
        DatabaseLock lock = state().db.lock();
        auto value = storage::query_one(
            lock.connection(), sql, params,
            [](const storage::Row& row) { return storage::row_get_i64(row, 0); });
        EXPECT_TRUE(value && *value);
        return value && *value ? **value : -1;
    }

    std::string add_workspace(std::string name = "proj") {
        std::string id = "w-" + name;
        exec(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES "
            "(?1, ?2, ?3, '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
            {id, name, (commands.dir().path() / name).string()});
        return id;
    }

    storage::ChatSession add_chat(std::optional<std::string> workspace_id = std::nullopt,
                                  Access access = Access::None,
                                  Approval approval = Approval::Manual) {
        DatabaseLock lock = state().db.lock();
        auto chat = storage::insert_session(lock.connection(), workspace_id, "p", "model",
                                            "New chat", SessionMode::Chat, access, {});
        EXPECT_TRUE(chat) << chat.error().display();
        if (approval != Approval::Manual) {
            EXPECT_TRUE(storage::update_session_approval(lock.connection(), chat->id, approval));
            chat->approval = approval;
        }
        return *chat;
    }

    storage::ChatMessageRecord add_message(const std::string& chat, ChatRole role,
                                           std::string_view content, bool streaming = false) {
        DatabaseLock lock = state().db.lock();
        auto message = storage::insert_message(lock.connection(), chat, role, content, streaming);
        EXPECT_TRUE(message) << message.error().display();
        return *message;
    }

    // A successful call's result.
    Json ok(std::string name, const Json& args) {
        Answer answer = commands.call(name, args.dump());
        EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
        return Json::parse(answer.json, nullptr, false);
    }
    // A failed call's value: a CommandError object or the bridge's plain text.
    Json failure(std::string name, const Json& args) {
        Answer answer = commands.call(name, args.dump());
        EXPECT_FALSE(answer.ok) << name << ": " << answer.json;
        return Json::parse(answer.json, nullptr, false);
    }
    static Json error(std::string_view code, std::string_view message) {
        return Json{{"code", code}, {"message", message}};
    }

    // The app events sent so far, as their event objects.
    std::vector<Json> events(std::string_view type = {}) const {
        std::vector<Json> found;
        for (const std::string& text : commands.events()) {
            Json envelope = Json::parse(text, nullptr, false);
            if (type.empty() || envelope["event"]["type"] == type)
                found.push_back(envelope["event"]);
        }
        return found;
    }

    static std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> names;
        for (const auto& item : object.items())
            names.push_back(item.key());
        return names;
    }

    // Waits until no run of the chat is registered (its reply has ended); unregistering wakes
    // the run waiters.
    bool wait_until_idle(std::string_view session_id) {
        Deadline deadline = deadline_after(test_support::kHangBound);
        for (;;) {
            Notifier::Ticket ticket = state().run_changed.ticket();
            if (!is_session_running(state(), session_id))
                return true;
            if (state().run_changed.wait(ticket, CancellationToken(), deadline) ==
                WakeReason::timed_out)
                return !is_session_running(state(), session_id);
        }
    }

    CommandFixture commands;

  private:
    std::optional<test_support::FakeModelServer> server_;
};

}  // namespace praxle::desktop::testing
