#pragma once
// The summary that replaces the older part of a long chat: the chat's own model writes notes on
// a bounded transcript of the messages before the kept tail, and they are stored as a completed
// compaction from which later histories start.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/kept_tail.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::desktop {

struct AppState;

inline constexpr std::string_view kSummariserPrompt =
    "You summarise a coding conversation so it can continue with less text. Write the summary for "
    "yourself, as notes. Cover: the user's goal; decisions made and why; files changed, by path; "
    "open questions; what remains to be done. Drop items that are already done. Keep exact names, "
    "paths, commands and error messages. Do not call tools. Reply with the summary only.";
inline constexpr std::string_view kSummariseRequestHead = "Summarise this conversation:\n\n";
inline constexpr std::string_view kEarlierSummaryHead = "EARLIER SUMMARY:\n";
inline constexpr std::string_view kOlderMessagesLeftOut = "[Older messages were left out here.]";

// Requests one summary may take: the first and three more with a smaller window after the server
// refused the prompt as too long.
inline constexpr int kSummaryAttempts = 4;

enum class SummaryOutcome {
    Summarised,          // a compaction was stored and handed to the callback
    NotSummarised,       // the model gave no usable summary; nothing was stored
    NothingToSummarise,  // no message is old enough
};

struct SummaryRequest {
    std::string_view session_id;
    std::string_view provider_id;
    std::string_view model_id;
    std::optional<std::uint32_t> context_window;  // the model's window, when known
    CancellationToken cancel;
    std::function<void(const storage::Compaction&)> on_stored;
    std::span<const storage::ChatMessageRecord> messages;  // with their full texts
    std::span<const storage::ToolReplay> tool_rows;
    std::optional<std::string_view> newest_kept_id;  // the cut is never later than this message
    std::uint32_t window = 0;                        // the window to plan for
    std::uint64_t fixed_bytes = 0;                   // system prompt and tool definitions
};

// Errors: storage (the last compaction cannot be read) and cancelled ("cancelled").
Expected<SummaryOutcome, CommandError> summarise_history(AppState& state,
                                                         const SummaryRequest& request);

// The transcript for the summariser within `cap` bytes: the earlier summary, then the entries in
// order. The newest entries go in whole before older ones; the oldest user message keeps up to a
// quarter of the room; "[Older messages were left out here.]" marks where messages were dropped.
std::string summary_transcript(std::span<const TranscriptEntry> entries,
                               std::span<const storage::ChatMessageRecord> messages,
                               std::optional<std::string_view> earlier_summary, std::uint64_t cap);

// The window of the next attempt after the server refused a request of `request_bytes` as too
// long, from the known window and the token counts its error named.
std::uint32_t shrunk_summary_window(std::uint64_t request_bytes,
                                    std::optional<std::uint32_t> known_window,
                                    std::span<const std::uint32_t> counts);

}  // namespace praxle::desktop
