#pragma once
// The system message and tool definitions of one model request. The chat's approval, access and
// settings are read once per model step; its Git flag, GitHub link and skills afresh at every call;
// the root listing, the project notes and the token rate are gathered at a reply's first call and
// kept in its ChatContext for its later turns.

#include <cstdint>
#include <optional>
#include <string>

#include "context/chat_context.hpp"
#include "context/history.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// Fails only when gathering the skills fails (internal); every other failure leaves its piece
// out or falls back to a default. The chat's approval and access and the settings come from
// `rows`, as the model step read them.
Expected<TurnPrompt, CommandError> build_system_prompt(
    App& app, AppState& state, const ChatContext& context, const StepRows& rows,
    std::optional<std::uint32_t> window, std::optional<std::string> closing_note,
    std::optional<std::string> unreviewed_notice);

// The same with the chat's row and the settings read now.
Expected<TurnPrompt, CommandError> build_system_prompt(
    App& app, AppState& state, const ChatContext& context, std::optional<std::uint32_t> window,
    std::optional<std::string> closing_note, std::optional<std::string> unreviewed_notice);

}  // namespace praxle::desktop
