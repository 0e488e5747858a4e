#pragma once
// The context-window state of a chat, kept in memory and sent to the front end.

#include <cstdint>
#include <optional>
#include <string>

namespace praxle::desktop {

// The context-window state of one chat.
struct ContextState {
    std::string session_id;
    std::uint32_t used = 0;              // tokens the chat's context takes
    std::optional<std::uint32_t> limit;  // the model's context window, when known
    bool estimated = false;              // `used` is an estimate
    bool compacting = false;             // a compaction of the chat runs
    bool pending = false;                // a compaction was asked for while a reply runs
    bool can_compact = false;
    std::optional<std::string> error;
};

void serialize_context_state(const ContextState& state, std::string& out);

}  // namespace praxle::desktop
