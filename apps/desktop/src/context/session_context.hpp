#pragma once
// What a chat would send its model now, outside a running reply: every message and stored tool
// result with their full texts, the system prompt, and the chat's context state. Compaction and
// the context_state command start from it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "context/chat_context.hpp"
#include "context/history.hpp"
#include "core/records.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::desktop {

class App;
struct AppState;

struct SessionContext {
    ContextState context;  // with the compacting flag given
    std::vector<storage::ChatMessageRecord> messages;
    std::vector<storage::ToolReplay> tool_results;
    TurnPrompt system_prompt;
    std::uint64_t fixed_size = 0;     // system prompt and tool definitions, in bytes
    std::uint32_t budget_window = 0;  // the window the history was built for
};

// Builds the system prompt unless one is given.
Expected<SessionContext, CommandError> load_session_context(
    App& app, AppState& state, const ChatContext& context, std::optional<std::uint32_t> window,
    bool compacting, const TurnPrompt* system_prompt = nullptr);

// The chat's context state on demand: the stored one (with pending read now) while a reply runs
// and has stored one; otherwise worked out from the whole chat, compacting when a compaction of
// it runs. The worked-out state is neither stored nor sent.
Expected<ContextState, CommandError> context_state(App& app, AppState& state,
                                                   std::string_view session_id);

}  // namespace praxle::desktop
