#pragma once
// What one assistant reply is given and owns, built by the chat commands for a message and by the
// task runner for a task, and lent to every model turn and tool call of the reply.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "context/chat_context.hpp"
#include "core/run_registry.hpp"

namespace praxle::desktop {

class App;

struct ReplyRequest {
    ReplyRequest(App& owner, ChatContext chat) : app(owner), context(std::move(chat)) {}
    ReplyRequest(const ReplyRequest&) = delete;
    ReplyRequest& operator=(const ReplyRequest&) = delete;

    App& app;
    ChatContext context;  // the chat's settings, its cancellation token and the reply's caches
    // The streaming message of the current step; the run loop replaces it when the reply goes on
    // with a message the user queued.
    std::string assistant_message_id;
    std::optional<std::string> task_id;  // none for a chat
    PauseFlag pause;                     // shared with the run's registry entry
    std::atomic<std::uint32_t> delegated_jobs{0};
    std::atomic<bool> thinking_notice_shown{false};
    std::atomic<bool> heavy_refusal_given{false};
    // Set once the newest user message went to the model cut in the middle.
    std::atomic<bool> user_message_cut{false};
    // Keeps a loaded brainstorming skill from switching the chat to brainstorm mode.
    bool keep_mode = false;
};

}  // namespace praxle::desktop
