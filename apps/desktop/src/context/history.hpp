#pragma once
// The message history a chat's model is shown: one system message, then the conversation as
// user, assistant and tool messages, within a byte budget derived from the model's context
// window; and, from the same build, the chat's context figures.
//
// A model turn, per request:
//   messages = load_turn_messages(...), rows = load_tool_history(...)  (old texts emptied)
//   prompt = build_system_prompt(...)
//   learn_token_rate(...); history = build_history(...)

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/token_estimates.hpp"
#include "core/records.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop {

struct AppState;

// The system text and tool definitions of one model request.
struct TurnPrompt {
    std::string system;
    std::vector<nlohmann::json> tools;  // in tool-index order
    std::optional<std::string> closing_note;
    std::optional<std::uint32_t> window;  // the model's window as the caller gave it
};

// The newest user message was cut in the middle: its length and the bytes of it kept.
struct UserCut {
    std::uint64_t length = 0;
    std::uint64_t kept = 0;
    bool operator==(const UserCut&) const = default;
};

struct TurnHistory {
    std::optional<UserCut> user_cut;
    bool measured = false;  // a stored message with a server's prompt count was found
    std::uint32_t measured_tokens = 0;
    std::uint64_t bytes_since_measured = 0;
    providers::ChatRequest request;
    ContextState context;
    UsageEstimate prompt_estimate;
    std::uint64_t prompt_bytes = 0;  // T: the whole request
    std::uint64_t fixed_bytes = 0;   // the system message and the tool definitions
    std::uint32_t window_basis = 0;  // the window, else ceil(T / 3)
    bool left_out = false;           // a message did not fit or a text was shortened
};

// Budgets of the history in bytes.
inline constexpr std::uint64_t kHistoryBytesWithoutWindow = 262'144;
inline constexpr std::uint64_t kMessageFloorWithoutWindow = 26'214;
inline constexpr std::uint64_t kInForceBytesWithoutWindow = 52'429;

// Tools whose older results the model keeps seeing after a compaction.
inline constexpr std::array<std::string_view, 4> kKeptToolResults{"skill_load", "team_wait",
                                                                  "team_delegate", "team_review"};

// The string stored under `key` in a JSON object text; none for anything else.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// The text cut to at most `max_bytes` (on a character boundary) with `marker` after the cut, or
// the text unchanged when it fits.
std::string cut_with_marker(std::string_view text, std::uint64_t max_bytes,
                            std::string_view marker);

// A stored tool name as servers accept it: 1 to 64 ASCII letters, digits, "-" or "_"; otherwise
// "unknown_tool".
std::string_view sendable_tool_name(std::string_view name);

// What build_history reads besides its inputs, so that it can run without the database.
struct HistoryFacts {
    const storage::Compaction* last_compaction = nullptr;  // the chat's last completed one
    std::optional<float> token_rate;
};

struct HistoryInputs {
    std::string_view session_id;
    std::string_view model_id;
    std::span<const storage::ChatMessageRecord> messages;  // all of the chat's, in stored order
    std::span<const storage::ToolReplay> tool_rows;
    std::optional<std::string_view> current_message_id;  // the message the turn is writing
    const TurnPrompt* prompt = nullptr;
    std::optional<std::uint32_t> window;
    // The chat's Thinking setting as the model step read it; none: build_history reads it.
    std::optional<Thinking> thinking;
};

// The build itself. Leaves request.thinking at default and context.pending false.
TurnHistory assemble_history(const HistoryInputs& inputs, const HistoryFacts& facts);

// Reads the last compaction (its failure is the only error: storage), the token rate, the chat's
// Thinking setting and the pending mark, and builds.
Expected<TurnHistory, CommandError> build_history(AppState& state, const HistoryInputs& inputs);

// Measures the chat's token rate from one build, once per chat and run, when none is stored.
// `inputs.window` must not be lowered by a stored rate.
void learn_token_rate(AppState& state, const HistoryInputs& inputs);

}  // namespace praxle::desktop
