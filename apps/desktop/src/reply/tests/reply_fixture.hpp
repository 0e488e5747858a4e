#pragma once
// Replies against a real database: an App with a recording event sink, a provider, workspaces and
// chats stored as the program stores them, and replies started the way the chat commands start
// them (claim the run, store the user message and the streaming assistant message, build the
// request). Tool calls go to TestTools, whose planning and execution each test scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/chat_context.hpp"
#include "core/app.hpp"
#include "core/event_sink.hpp"
#include "core/run_registry.hpp"
#include "core/startup.hpp"
#include "core/state.hpp"
#include "core/tests/fake_shell.hpp"
#include "core/tests/state_fixture.hpp"
#include "dispatch/commands.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/test_support/hang_bound.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "reply/reply_request.hpp"

namespace praxle::desktop::testing {

using nlohmann::json;

// Records every app event (the `event` of its envelope) and lets a test wait for one.
class RecordingSink final : public EventSink {
  public:
    void emit_app(AppEvent event) override {
        emit(kAppEventChannel, serialize_event_envelope(event));
    }
    void emit(std::string_view, std::string payload) override {
        json event = json::parse(payload)["event"];
        std::function<void(const json&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            texts_.push_back(std::move(payload));
            hook = on_event_;
        }
        cv_.notify_all();
        if (hook)
            hook(event);
    }

    std::vector<json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The envelopes as sent, members in their order.
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<json> of_type(std::string_view type) const {
        std::vector<json> found;
        for (auto& event : events()) {
            if (event["type"] == type)
                found.push_back(event);
        }
        return found;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> found;
        for (auto& event : events())
            found.push_back(event["type"]);
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        texts_.clear();
    }

    // Runs on the emitting thread, after the event is recorded.
    void on_event(std::function<void(const json&)> hook) {
        std::lock_guard lock(mutex_);
        on_event_ = std::move(hook);
    }

    // The first recorded event that satisfies `match`; fails the test after a generous guard.
    json wait_for(const std::function<bool(const json&)>& match) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        const bool ok = cv_.wait_for(lock, test_support::kHangBound, [&] {
            for (const auto& event : events_) {
                if (match(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ok) << "no such event arrived; saw " << events_.size() << " events"
                        << (events_.empty() ? std::string()
                                            : ", the last " + events_.back().dump());
        return found.value_or(json());
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> events_;
    std::vector<std::string> texts_;
    std::function<void(const json&)> on_event_;
};

inline bool is_action_update(const json& event, std::string_view status) {
    return event["type"] == "tool_action_updated" && event["action"]["status"] == status;
}

inline std::string action_id(const json& event) {
    return event["action"]["id"].get<std::string>();
}

// Tools whose planning and execution the test scripts; unscripted names are unknown tools.
class TestTools final : public agent::ToolPlanner {
  public:
    using Plan = std::function<Expected<agent::PlannedAction, agent::ToolError>(
        std::string_view arguments, Access access, Approval approval)>;
    using Execute = std::function<Expected<agent::ToolOutcome, agent::ToolError>(
        const agent::PlannedAction&, const StopFlag&)>;

    std::unordered_map<std::string, Plan> plans;
    Execute execute = [](const agent::PlannedAction& action, const StopFlag&) {
        return Expected<agent::ToolOutcome, agent::ToolError>(
            agent::ToolOutcome{"ran " + action.title, "output of " + action.title});
    };

    // A plan that always succeeds for `tool`, with the given preview.
    void plan_ok(agent::Tool tool, std::optional<storage::ActionPreview> preview = std::nullopt) {
        plans[std::string(agent::tool_name(tool))] = [tool, preview](std::string_view arguments,
                                                                     Access, Approval) {
            agent::PlannedAction planned;
            planned.tool = tool;
            planned.category = agent::tool_info(tool).category;
            planned.title = std::string(agent::tool_name(tool)) + " " + std::string(arguments);
            planned.preview = preview;
            return Expected<agent::PlannedAction, agent::ToolError>(std::move(planned));
        };
    }

    Expected<agent::PlannedAction, agent::ToolError> plan_tool_call(
        const agent::ToolContext& context, std::string_view tool_name, std::string_view arguments,
        Access access, Approval approval) const override {
        {
            std::lock_guard lock(mutex_);
            contexts_.push_back(context);
        }
        auto it = plans.find(std::string(tool_name));
        if (it == plans.end())
            return unexpected(
                agent::ToolError{agent::ToolErrorKind::UnknownTool, std::string(tool_name)});
        return it->second(arguments, access, approval);
    }
    Expected<agent::ToolOutcome, agent::ToolError> execute_tool_call(
        const agent::ToolContext&, const agent::PlannedAction& action,
        const StopFlag& stop) const override {
        return execute(action, stop);
    }

    std::vector<agent::ToolContext> contexts() const {
        std::lock_guard lock(mutex_);
        return contexts_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<agent::ToolContext> contexts_;
};

inline providers::ToolCall call(std::string name, std::string arguments = "{}",
                                std::string id = "call_1") {
    return {std::move(id), std::move(name), std::move(arguments)};
}

struct ReplyFixture {
    explicit ReplyFixture(std::string base_url = "http://127.0.0.1:9",
                          std::string_view kind = "open_ai_compatible") {
        register_commands(app);
        register_services(app);
        app.manage(fixture.state);
        app.manage<agent::ToolPlanner>(tools);
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'Local', ?2, ?1, 'loopback', '2025-01-01T00:00:00.000Z', "
            "'2025-01-01T00:00:00.000Z')",
            {base_url, kind});
    }

    AppState& state() { return *fixture.state; }
    // The connection, locked for the expression that uses it.
    DatabaseLock conn() { return fixture.state->db.lock(); }

    // Dispatches a command as the bridge does and waits for its answer: the result, or the
    // failure value prefixed with "error ".
    std::string call(std::string name, std::string args_json) {
        auto promise = std::make_shared<std::promise<CommandOutcome>>();
        auto future = promise->get_future();
        CommandCall command{
            std::move(name), std::move(args_json),
            Responder([promise](CommandOutcome o) { promise->set_value(std::move(o)); })};
        if (!dispatch_command(app.commands(), app, command))
            command.responder.fail(command_not_found(command.name));
        CommandOutcome outcome = future.get();
        if (auto* result = std::get_if<std::string>(&outcome))
            return *result;
        if (auto* failure = std::get_if<CommandFailure>(&outcome))
            return "error " + failure->json;
        return "dropped";
    }

    void exec(std::string_view sql, storage::Params params = {}) {
        DatabaseLock lock = state().db.lock();
        auto done = lock->execute(sql, params);
        ASSERT_TRUE(done) << done.error().display();
    }
    template <typename T>
    T query(std::string_view sql, storage::Params params = {});

    // A workspace on a fresh folder of its own.
    std::string add_workspace() {
        std::string id = "w" + std::to_string(workspace_dirs.size() + 1);
        workspace_dirs.push_back(std::make_unique<test_support::TempDir>());
        exec(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES "
            "(?1, 'proj', ?2, '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
            {id, std::filesystem::canonical(workspace_dirs.back()->path()).string()});
        return id;
    }

    storage::ChatSession add_chat(std::optional<std::string> workspace_id, Access access,
                                  Approval approval = Approval::Manual,
                                  std::string model = "model") {
        DatabaseLock lock = state().db.lock();
        std::optional<std::string_view> workspace;
        if (workspace_id)
            workspace = *workspace_id;
        auto chat = storage::insert_session(lock.connection(), workspace, "p", model, "New chat",
                                            SessionMode::Chat, access, {});
        EXPECT_TRUE(chat) << chat.error().display();
        auto updated = storage::update_session_approval(lock.connection(), chat->id, approval);
        EXPECT_TRUE(updated && *updated);
        return **updated;
    }

    // A queued task of the workspace.
    std::string add_task(const std::string& workspace_id) {
        DatabaseLock lock = state().db.lock();
        storage::NewTask task;
        task.workspace_id = workspace_id;
        task.title = "t";
        task.prompt = "p";
        task.provider_id = "p";
        task.model_id = "model";
        auto inserted = storage::insert_task(lock.connection(), task);
        EXPECT_TRUE(inserted) << inserted.error().display();
        return inserted->id;
    }

    void set_approval(const std::string& chat, Approval approval) {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(storage::update_session_approval(lock.connection(), chat, approval));
    }

    // Starts a reply as the chat commands do; the run stays registered until the reply ends.
    std::unique_ptr<ReplyRequest> start(const storage::ChatSession& chat, std::string text = "hi",
                                        std::optional<std::string> task_id = std::nullopt) {
        RunInput input;
        input.provider_id = "p";
        input.workspace_id = chat.workspace_id;
        input.task_id = task_id;
        auto handles = register_run(state(), chat.id, input);
        EXPECT_TRUE(handles);
        std::string assistant_id;
        {
            DatabaseLock lock = state().db.lock();
            auto user =
                storage::insert_message(lock.connection(), chat.id, ChatRole::User, text, false);
            auto assistant =
                storage::insert_message(lock.connection(), chat.id, ChatRole::Assistant, "", true);
            EXPECT_TRUE(user && assistant);
            assistant_id = assistant->id;
        }
        auto request = std::make_unique<ReplyRequest>(
            app, build_chat_context(state(), chat, "p", handles->cancel_token));
        request->assistant_message_id = assistant_id;
        request->task_id = std::move(task_id);
        request->pause = handles->pause_flag;
        return request;
    }

    FakeShell shell;
    RecordingSink sink;
    Executor executor;
    App app{shell, sink, executor};
    StateFixture fixture{true};
    std::shared_ptr<TestTools> tools = std::make_shared<TestTools>();
    std::vector<std::unique_ptr<test_support::TempDir>> workspace_dirs;
};

template <>
inline std::string ReplyFixture::query<std::string>(std::string_view sql, storage::Params params) {
    DatabaseLock lock = state().db.lock();
    auto stmt = lock->prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(params));
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    auto text = storage::row_get_text(stmt->row(), 0);
    EXPECT_TRUE(text);
    return text.value_or("");
}

template <>
inline std::int64_t ReplyFixture::query<std::int64_t>(std::string_view sql,
                                                      storage::Params params) {
    DatabaseLock lock = state().db.lock();
    auto stmt = lock->prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(params));
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    auto number = storage::row_get_i64(stmt->row(), 0);
    EXPECT_TRUE(number);
    return number.value_or(-1);
}

}  // namespace praxle::desktop::testing
