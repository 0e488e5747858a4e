#pragma once
// One model request inside a reply: the chat's history within the model's context window, sent
// to the chat's model with every piece of the answer shown live; an answer the prompt did not fit
// makes the turn learn a smaller window, compact or cut the history and send again. The turn does
// not store the assistant message: the text accumulates in the reply's buffers, the token counts
// in the turn state, and the run loop saves the message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/compaction.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/error.hpp"

namespace praxle::desktop {

struct AppState;
struct ReplyRequest;

// Kept by the run loop for the whole reply and lent to every turn.
struct ReplyTurnState {
    // The sent size of the newest user message whose cut was already announced in this reply.
    std::optional<std::uint64_t> last_cut_notice;
    // What the server reported for the last answer; the run loop stores it with the message.
    std::optional<providers::TokenCounts> token_counts;
    // The server the turn streamed from: what its requests taught about the model's reasoning is
    // stored once the step's message is (`save_turn_learnings`).
    std::optional<providers::ProviderEndpoint> streamed_from;
    ReplyCompactionFlags compaction;
};

struct TurnOutcome {
    enum class Kind { Answered, OutputLimit, ToolCalls };
    Kind kind = Kind::Answered;
    std::vector<providers::ToolCall> tool_calls;  // ToolCalls: in the model's order
};

// A turn that ended without an answer: cancelled (code cancelled) or failed. `kind` is the
// provider's failure kind when the model request itself failed, none for a failure around it.
struct TurnError {
    // Implicit: a failure around the request keeps no kind.
    TurnError(CommandError failure,
              std::optional<providers::ProviderError::Kind> provider_kind = std::nullopt)
        : error(std::move(failure)), kind(provider_kind) {}
    static TurnError from_provider(const providers::ProviderError& error);

    bool cancelled() const { return error.code == ErrorCode::Cancelled; }
    // The server could not be reached, did not answer in time, or the connection broke.
    bool lost_connection() const;

    CommandError error;
    std::optional<providers::ProviderError::Kind> kind;
};

struct TurnInputs {
    std::optional<std::string> nudge;           // rides with this request only
    std::string_view message_id;                // the step's streaming assistant message
    const std::string* pending_note = nullptr;  // the unreviewed-changes note of the reply
};

// After the server refused a prompt as too long: the window its error text teaches (the smallest
// of at least two different token counts, none of them 0), and the budget the history is built
// again with (the prompt estimate scaled by window over requested size, or half of the smaller of
// the estimate and the window).
std::optional<std::uint32_t> window_from_overflow(std::span<const std::uint32_t> counts);
std::uint32_t overflow_budget(std::optional<std::uint32_t> known_window,
                              std::span<const std::uint32_t> counts, std::uint64_t prompt_bytes);

Expected<TurnOutcome, TurnError> run_model_turn(ReplyRequest& request, AppState& state,
                                                const TurnInputs& inputs, ReplyTurnState& turn,
                                                std::string& content, std::string& reasoning);

// Stores where the model's reasoning starts when the turn's requests learned it, after the step's
// message was saved, so that the write does not hold the message back.
void save_turn_learnings(ReplyRequest& request, AppState& state, ReplyTurnState& turn);

}  // namespace praxle::desktop
