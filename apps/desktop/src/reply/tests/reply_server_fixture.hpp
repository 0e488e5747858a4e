#pragma once
// Replies against the fake model server on loopback: a provider pointing at a vLLM-flavoured
// fake whose chat answers each test scripts, with readers for what was sent and stored.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "praxle/storage/settings.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "reply/agent_run.hpp"
#include "reply/tests/reply_fixture.hpp"

namespace praxle::desktop::testing::served {

using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using testing::is_action_update;
using testing::json;

inline ScriptedReply text(std::string content) {
    ScriptedReply reply;
    reply.content = {std::move(content)};
    return reply;
}

inline ScriptedReply tool_call(std::string name, std::string arguments, std::string id = "call_1") {
    ScriptedReply reply;
    reply.tool_calls = {ScriptedToolCall{std::move(id), std::move(name), {std::move(arguments)}}};
    reply.finish_reason = "tool_calls";
    return reply;
}

inline Reply sse(const ScriptedReply& reply) {
    return Reply::pieces(test_support::openai_sse(reply));
}

inline Reply overflow(std::string message) {
    return Reply::json(json{{"error", {{"message", std::move(message)}}}}.dump(), 400);
}

inline storage::ActionPreview command_preview() {
    return storage::CommandPreview{"make", {}, ".", std::nullopt};
}

// What one tool call through a whole reply came to.
struct RanCall {
    std::string result;  // the tool message the model read next
    json action;         // the action as it finished
    json asked;          // the action as it waited for the user; null when it ran unasked
    json running;        // the action as it started running; null when it never ran
};

struct ServedReplyTest : ::testing::Test {
    explicit ServedReplyTest(std::optional<std::uint32_t> window = std::nullopt)
        : server(test_support::ServerFlavor::Vllm, {model(window)}), f(server.base_url()) {}

    static test_support::FakeModel model(std::optional<std::uint32_t> window) {
        test_support::FakeModel m;
        m.id = "model";
        m.context_length = window;
        return m;
    }

    // The chat-completion answers, in order; the last one repeats.
    void script(std::vector<Reply> replies) {
        server.script("POST", server.chat_path(), std::move(replies));
    }
    std::vector<json> chat_requests() const {
        std::vector<json> bodies;
        for (const auto& request : server.requests_to(server.chat_path()))
            bodies.push_back(request.json());
        return bodies;
    }
    std::vector<storage::ChatMessageRecord> messages(const std::string& chat) {
        DatabaseLock lock = f.state().db.lock();
        return *storage::load_session_messages(lock.connection(), chat);
    }
    std::vector<std::string> notices(const std::string& chat) {
        std::vector<std::string> texts;
        for (const auto& m : messages(chat)) {
            if (m.notice)
                texts.push_back(m.content);
        }
        return texts;
    }
    void set_max_steps(std::uint32_t steps) {
        DatabaseLock lock = f.state().db.lock();
        storage::AppSettings settings;
        settings.agent_max_steps = steps;
        ASSERT_TRUE(storage::save_settings(lock.connection(), settings));
    }

    // One call of `tool` with `arguments` through a reply in a new agent chat of `workspace_id`
    // with `approval`. When the call asks, the user answers `approve` as soon as it is asked.
    RanCall run_one_call(const std::string& workspace_id, Approval approval,
                         const std::string& tool, const std::string& arguments,
                         bool approve = false) {
        script({sse(tool_call(tool, arguments)), sse(text("Done."))});
        f.sink.clear();
        auto chat = f.add_chat(workspace_id, Access::Agent, approval);
        auto request = f.start(chat, "run it");
        RanCall ran;
        std::mutex answer_mutex;
        std::jthread user;  // answers off the reply's thread, which then waits for it
        f.sink.on_event([&](const json& event) {
            if (event["type"] != "tool_action_updated" ||
                event["action"]["status"] != "awaiting_approval")
                return;
            std::lock_guard lock(answer_mutex);
            if (user.joinable())
                return;
            ran.asked = event["action"];
            user = std::jthread([this, approve, id = action_id(event)] {
                f.call("decide_action", json{{"actionId", id}, {"approve", approve}}.dump());
            });
        });
        run_reply(*request);
        f.sink.on_event(nullptr);
        {
            std::lock_guard lock(answer_mutex);
            if (user.joinable())
                user.join();
        }
        for (const json& event : f.sink.of_type("tool_action_updated")) {
            const std::string status = event["action"]["status"];
            if (status != "running" && status != "awaiting_approval")
                ran.action = event["action"];
            if (status == "running" && ran.running.is_null())
                ran.running = event["action"];
        }
        const auto bodies = chat_requests();
        if (!bodies.empty()) {
            for (const auto& message : bodies.back()["messages"]) {
                if (message["role"] == "tool")
                    ran.result = message["content"];
            }
        }
        return ran;
    }

    test_support::FakeModelServer server;
    testing::ReplyFixture f;
    std::string workspace = f.add_workspace();
};

inline bool has_tool_message(const json& body, std::string_view content) {
    for (const auto& message : body["messages"]) {
        if (message["role"] == "tool" && message["content"] == content)
            return true;
    }
    return false;
}

inline bool mentions(const json& body, std::string_view text) {
    return body["messages"].dump().find(text) != std::string::npos;
}

}  // namespace praxle::desktop::testing::served
