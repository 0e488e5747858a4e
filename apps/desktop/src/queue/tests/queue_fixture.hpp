#pragma once
// The task commands against a real database: provider "p" (and "q" on request), workspaces with
// real folders, tasks made through create_task or written as rows, and the scheduler run pass by
// pass or on its own thread with a tick long enough that only wake-ups start passes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/tests/chat_command_fixture.hpp"
#include "praxle/base/notifier.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/wait.hpp"
#include "queue/scheduler.hpp"
#include "workspaces/workspace_idle.hpp"

namespace praxle::desktop::testing {

class QueueFixture : public ChatCommandFixture {
  protected:
    // The scheduler stops first; then the replies are cancelled and the servers stop, which lets
    // held answers go.
    ~QueueFixture() override {
        scheduler_.reset();
        state().runs.cancel_all();
        commands.executor.shutdown();
        for (auto& [id, server] : servers_)
            server->stop();
    }

    std::string add_folder_workspace(std::string name = "proj") {
        std::filesystem::create_directories(commands.dir().path() / name);
        return add_workspace(name);
    }

    void add_provider(std::string id, std::string base_url) {
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES (?1, ?1, 'open_ai_compatible', ?2, 'loopback', "
            "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
            {id, base_url});
    }

    Json input(std::string workspace_id, std::string prompt, Json extra = Json::object()) {
        Json in = {{"workspace_id", workspace_id},
                   {"title", ""},
                   {"prompt", prompt},
                   {"provider_id", "p"},
                   {"model_id", "model"},
                   {"access", "ask"},
                   {"approval", "manual"},
                   {"priority", 50},
                   {"depends_on", Json::array()},
                   {"draft", false}};
        for (const auto& item : extra.items())
            in[item.key()] = item.value();
        return in;
    }

    Json create(std::string workspace_id, std::string prompt, Json extra = Json::object()) {
        return ok("create_task", {{"input", input(workspace_id, prompt, extra)}});
    }

    // A task row as another part of the program (or an earlier run) left it.
    void add_task_row(const std::string& id, const std::string& workspace_id, std::int64_t position,
                      std::string_view status = "queued", std::string_view depends_on = "[]") {
        exec(
            "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, "
            "approval, priority, position, depends_on, status, created_at, updated_at) VALUES "
            "(?1, ?2, ?1, 'Do ' || ?1, 'p', 'model', 'ask', 'manual', 50, ?3, ?5, ?4, "
            "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
            {id, workspace_id, static_cast<long long>(position), status, depends_on});
    }

    storage::Task task(const std::string& id) {
        DatabaseLock lock = state().db.lock();
        auto loaded = storage::load_task(lock, id);
        EXPECT_TRUE(loaded && *loaded) << id;
        return loaded && *loaded ? **loaded : storage::Task{};
    }

    std::vector<std::string> notes(const std::string& id) {
        DatabaseLock lock = state().db.lock();
        std::vector<std::string> found;
        auto events = storage::load_task_events(lock, id);
        EXPECT_TRUE(events);
        for (const auto& event : events.value_or(std::vector<storage::TaskEvent>{}))
            found.push_back(event.note.value_or("(none)"));
        return found;
    }

    // Waits until the predicate holds of the stored task.
    ::testing::AssertionResult wait_for_task(const std::string& id,
                                             const std::function<bool(const storage::Task&)>& ok) {
        auto load = [&] {
            return state().db.with(
                [&](DatabaseLock& lock) { return storage::load_task(lock, id); });
        };
        return test_support::wait_until(
            "task " + id + " to reach the awaited state",
            [&] {
                auto loaded = load();
                return loaded && *loaded && ok(**loaded);
            },
            [&] {
                auto loaded = load();
                if (!loaded || !*loaded)
                    return std::string("no such task");
                return std::string(to_word((*loaded)->status)) + ", attempt " +
                       std::to_string((*loaded)->attempt);
            });
    }
    ::testing::AssertionResult wait_for_status(const std::string& id, TaskStatus status) {
        return wait_for_task(id, [&](const storage::Task& t) { return t.status == status; });
    }

    void pass(bool timed = true) { run_scheduler_pass(commands.app, state(), memory_, timed); }

    QueueScheduler& start_scheduler(std::chrono::nanoseconds tick = std::chrono::hours(1)) {
        scheduler_ = QueueScheduler::start(commands.app, commands.app.state<AppState>(), tick);
        EXPECT_TRUE(scheduler_);
        return *scheduler_;
    }

    bool worker_changing_files_in(const std::string& workspace_id) {
        return worker_changing_files(state(), workspace_id).has_value();
    }

    bool has_run(const std::string& task_id) { return find_task_run(state(), task_id).has_value(); }

    static test_support::ScriptedReply done_reply() {
        test_support::ScriptedReply reply;
        reply.content = {"done"};
        return reply;
    }

    storage::ChatSession chat_row(const std::string& id) {
        DatabaseLock lock = state().db.lock();
        auto chat = storage::load_session(lock, id);
        EXPECT_TRUE(chat && *chat) << id;
        return chat && *chat ? **chat : storage::ChatSession{};
    }

    // A model server for the provider (made when missing) whose answers wait at `hold` until the
    // test opens it; a provider that has its own server already keeps it.
    test_support::FakeModelServer& server_for(const std::string& provider_id) {
        auto& slot = servers_[provider_id];
        if (!slot) {
            slot = std::make_unique<test_support::FakeModelServer>(
                test_support::ServerFlavor::OpenAi,
                std::vector<test_support::FakeModel>{model_named("model")});
            slot->set_reply(done_reply());
            if (count("SELECT COUNT(*) FROM providers WHERE id = ?1", {provider_id}) == 0)
                add_provider(provider_id, slot->base_url());
            else
                exec("UPDATE providers SET base_url = ?2 WHERE id = ?1",
                     {provider_id, slot->base_url()});
        }
        return *slot;
    }
    // Every chat request of the provider's server waits until the returned gate opens.
    test_support::GatePtr hold_replies(const std::string& provider_id) {
        auto& server = server_for(provider_id);
        auto gate = server.gate();
        server.on("POST", "/v1/chat/completions", [gate](const test_support::RecordedRequest&) {
            return test_support::Reply::pieces(test_support::openai_sse(done_reply())).hold(gate);
        });
        return gate;
    }

    void set_queue_limits(std::uint32_t max_running, std::uint32_t max_per_provider) {
        DatabaseLock lock = state().db.lock();
        auto settings = storage::load_settings(lock);
        ASSERT_TRUE(settings);
        settings->queue.max_running = max_running;
        settings->queue.max_per_provider = max_per_provider;
        ASSERT_TRUE(storage::save_settings(lock, *settings));
    }

    // The user messages stored in a chat, oldest first.
    std::vector<std::string> user_messages(const std::string& session_id) {
        DatabaseLock lock = state().db.lock();
        std::vector<std::string> texts;
        auto messages = storage::load_session_messages(lock, session_id);
        EXPECT_TRUE(messages);
        for (const auto& m : messages.value_or(std::vector<storage::ChatMessageRecord>{})) {
            if (m.role == ChatRole::User)
                texts.push_back(m.content);
        }
        return texts;
    }

    SchedulerMemory memory_;

  private:
    std::shared_ptr<QueueScheduler> scheduler_;
    std::map<std::string, std::unique_ptr<test_support::FakeModelServer>> servers_;
};

}  // namespace praxle::desktop::testing
