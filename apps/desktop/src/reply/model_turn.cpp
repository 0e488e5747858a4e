#include "reply/model_turn.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "context/chat_context.hpp"
#include "context/context_window.hpp"
#include "context/history.hpp"
#include "context/system_prompt.hpp"
#include "context/token_estimates.hpp"
#include "context/token_rate.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/session_caches.hpp"
#include "core/state.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"
#include "providers/provider_service.hpp"
#include "reply/live_reply.hpp"
#include "reply/reply_messages.hpp"
#include "reply/reply_request.hpp"
#include "reply/tool_calls.hpp"
#include "workers/worker_probe.hpp"

namespace praxle::desktop {
namespace {

constexpr std::string_view kSmallWindowNotice =
    "This model's context window is too small for this chat's Mode, project rules and skills:      "
    "they take more than half of it before any message. Earlier messages will be summarised or "
    "left out      after a few steps. Use a model or server setting with a larger context window, "
    "attach fewer skills,      or pick a Mode with fewer tools.";
constexpr std::string_view kThinkingDroppedNotice =
    "This model's server didn't take the Thinking setting, so the model thinks as it would by "
    "itself.";
constexpr std::string_view kBrokeOffPartway = "the reply broke off partway";

// A turn sends its prompt at most this many more times after the server said it did not fit.
constexpr std::uint32_t kOverflowRetries = 3;
// The prompt's fixed part (system text and tools) may take up to this share of the window.
constexpr std::uint64_t kSmallWindowPercent = 180;
constexpr std::uint32_t kMeasuredRateMinTokens = 1000;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0);
}

struct LoadedHistory {
    std::vector<storage::ChatMessageRecord> messages;
    std::vector<storage::ToolReplay> tool_rows;
};

// Reads the history under the registry lock and then the database lock, and sets the run's
// queued-message flag from it: a user message at or after the step's message is waiting.
Expected<LoadedHistory, CommandError> load_history(AppState& state, const ChatContext& chat,
                                                   std::string_view message_id) {
    LoadedHistory loaded;
    std::optional<storage::StorageError> failure;
    state.runs.set_queued_message_from(chat.session_id, [&] {
        {
            DatabaseLock lock = state.db.lock();
            storage::Connection& conn = lock.connection();
            auto read = [&]() -> storage::Result<void> {
                auto last = TRY(storage::load_last_compaction(conn, chat.session_id));
                std::optional<std::string_view> first_kept;
                if (last)
                    first_kept = last->first_kept_message_id;
                loaded.messages =
                    TRY(storage::load_turn_messages(conn, chat.session_id, first_kept));
                loaded.tool_rows = TRY(storage::load_tool_history(conn, chat.session_id, first_kept,
                                                                  kKeptToolResults));
                return {};
            }();
            if (!read)
                failure = std::move(read.error());
        }
        if (failure)
            return false;
        auto step = std::ranges::find(loaded.messages, message_id, &storage::ChatMessageRecord::id);
        return std::any_of(step, loaded.messages.end(),
                           [](const auto& m) { return m.role == ChatRole::User; });
    });
    if (failure)
        return unexpected(CommandError{ErrorCode::Storage, failure->display()});
    return loaded;
}

// Shown once per chat and run of the program, when the fixed part alone nearly fills the window.
void note_small_window(ReplyRequest& request, AppState& state, const TurnPrompt& prompt,
                       std::uint32_t effective_window) {
    std::uint64_t fixed = prompt.system.size();
    for (const auto& tool : prompt.tools)
        fixed += tool.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    if (fixed < std::uint64_t{effective_window} * kSmallWindowPercent / 100)
        return;
    bool first = state.token_rates.update(request.context.session_id, [](TokenRateEntry& entry) {
        return !std::exchange(entry.small_window_notice_shown, true);
    });
    if (!first)
        return;
    (void)add_notice_message(request, state, kSmallWindowNotice);
}

// Tells the user, once per reply and sent size, that their newest message was cut in the middle.
void announce_user_cut(ReplyRequest& request, AppState& state, std::string_view message_id,
                       const UserCut& cut, ReplyTurnState& turn) {
    request.user_message_cut = true;
    if (turn.last_cut_notice == cut.kept)
        return;
    const std::uint64_t left_out = (cut.length - std::min(cut.kept, cut.length)) * 100 /
                                   std::max<std::uint64_t>(cut.length, 1);
    const std::string text = fmt::format(
        "Your message is {}, more than this model's context window holds. Praxle sent the first {} "
        "and the last {}; the {}% between them was left out.",
        format_size_text(cut.length), format_size_text(cut.kept / 2),
        format_size_text(cut.kept / 2), left_out);
    storage::Result<storage::Compaction> stored = state.db.with([&](DatabaseLock& lock) {
        return storage::insert_compaction(lock.connection(), request.context.session_id, message_id,
                                          text, true);
    });
    if (!stored)
        return;
    turn.last_cut_notice = cut.kept;
    emit_app_event(request.app, CompactionAdded{std::move(*stored)});
}

// Keeps the chat's rate in step with what the server counted.
void check_token_rate(AppState& state, const ChatContext& chat, const TurnHistory& history,
                      std::uint32_t prompt_tokens, std::optional<float> rate) {
    if (prompt_tokens < kMeasuredRateMinTokens)
        return;
    const float measured =
        static_cast<float>(history.prompt_bytes) / static_cast<float>(prompt_tokens);
    if (accepts_token_rate(measured)) {
        save_token_rate(state, chat.session_id, measured);
        return;
    }
    if (std::uint64_t{prompt_tokens} * 2 >= ceil_div(history.prompt_bytes, 3) &&
        measured > kMaxTokenRate) {
        // Most of the prompt is counted by the server, yet the rate says tokens are longer than
        // any rate we accept: the rate no longer fits this chat.
        const std::uint64_t since = history.measured ? history.bytes_since_measured : 0;
        const std::uint64_t expected = tokens_for_bytes(since, rate);
        if (expected * 2 < prompt_tokens)
            save_token_rate(state, chat.session_id, std::nullopt);
    }
}

// Probes the thinking of the workers of the team the chat's model leads, with the access the chat
// plans its calls with as the step read its row; nothing when the row could not be read.
void probe_leaders_workers(ReplyRequest& request, AppState& state, const StepRows& rows) {
    const ChatContext& chat = request.context;
    const std::optional<storage::ChatSession>& session = rows.chat;
    if (!session)
        return;
    const Access access =
        agent::planning_access(effective_access(session->access, chat.access), session->approval);
    probe_team_workers(request.app, state,
                       ProbingChat{.model = storage::ModelRef{chat.provider_id, chat.model_id},
                                   .access = access,
                                   .cancel = chat.cancel});
}

// What a turn gathers before its first request. Filled in place, because `inputs` points into
// `loaded` and `prompt`.
struct TurnSetup {
    providers::ProviderEndpoint endpoint;
    LoadedHistory loaded;
    std::optional<std::uint32_t> window;  // the model's window
    TurnPrompt prompt;
    HistoryInputs inputs;
    std::optional<std::uint32_t> effective;  // the window lowered by the chat's token rate
};

// The provider, the stored history, the model's window and the system prompt; learns the token
// rate from the history and warns when the prompt's fixed part nearly fills the window.
Expected<void, TurnError> prepare_turn(ReplyRequest& request, AppState& state, const TurnInputs& in,
                                       TurnSetup& setup) {
    const ChatContext& chat = request.context;
    setup.endpoint = TRY(resolve_provider(state, chat.provider_id));
    setup.loaded = TRY(load_history(state, chat, in.message_id));
    // The chat's row and the settings, once for the whole step.
    const StepRows rows = read_step_rows(state, chat.session_id);
    probe_leaders_workers(request, state, rows);
    setup.window = model_context_window(state, chat);
    std::optional<std::string> note;
    if (in.pending_note)
        note = *in.pending_note;
    setup.prompt = TRY(build_system_prompt(request.app, state, chat, rows, setup.window, in.nudge,
                                           std::move(note)));
    setup.inputs = HistoryInputs{
        .session_id = chat.session_id,
        .model_id = chat.model_id,
        .messages = setup.loaded.messages,
        .tool_rows = setup.loaded.tool_rows,
        .current_message_id = in.message_id,
        .prompt = &setup.prompt,
        .window = setup.window,
        .thinking = rows.chat ? rows.chat->thinking : Thinking::Default,
    };
    learn_token_rate(state, setup.inputs);
    setup.effective = rate_lowered_window(setup.window, load_token_rate(state, chat.session_id));
    if (setup.effective)
        note_small_window(request, state, setup.prompt, *setup.effective);
    return {};
}

// One request with every piece of the answer shown live in the step's message.
Expected<providers::ChatReply, providers::ProviderError> stream_request(
    ReplyRequest& request, AppState& state, const TurnSetup& setup, const TurnHistory& history,
    std::string_view message_id, std::string& content, std::string& reasoning) {
    const ChatContext& chat = request.context;
    StreamCallbackState stream{
        .app = request.app,
        .state = state,
        .session_id = chat.session_id,
        .message_id = std::string(message_id),
        .content = content,
        .reasoning = reasoning,
        .last_percent = std::nullopt,
    };
    return stream_into_message(stream, state.provider_client, setup.endpoint, history.request,
                               chat.cancel);
}

// After the server said the prompt did not fit: learns the window its error text teaches when
// the model's is unknown, compacts as if that budget were the window (unless the reply already
// cuts), and returns the budget the next build uses.
Expected<std::uint32_t, TurnError> shrink_after_overflow(ReplyRequest& request, AppState& state,
                                                         const TurnSetup& setup,
                                                         ReplyTurnState& turn,
                                                         const TurnHistory& history,
                                                         std::string_view error_text) {
    const ChatContext& chat = request.context;
    const std::vector<std::uint32_t> counts = token_counts_in_error(error_text);
    std::optional<std::uint32_t> known = setup.window;
    if (!known) {
        known = window_from_overflow(counts);
        if (known)
            remember_model_window(state, chat.provider_id, chat.model_id, *known);
    }
    const std::uint32_t budget = overflow_budget(known, counts, history.prompt_bytes);
    if (!turn.compaction.cut_mode) {
        TurnHistory shrunk = history;
        shrunk.window_basis = budget;
        TRY(compact_during_reply(TurnCompaction{.app = &request.app,
                                                .state = &state,
                                                .context = &chat,
                                                .inputs = &setup.inputs,
                                                .window = setup.window,
                                                .after_overflow = false,
                                                .flags = &turn.compaction},
                                 shrunk));
    }
    return budget;
}

// The turn's last request, and the history it was sent with.
struct SentTurn {
    TurnHistory history;
    Expected<providers::ChatReply, providers::ProviderError> reply =
        unexpected(providers::ProviderError::cancelled());
};

// Builds the history within the window, settles compaction and sends; a prompt the server
// refused as too long is built again with a smaller budget, at most kOverflowRetries more times.
// Any other failure of the request is the sent turn's to report.
Expected<SentTurn, TurnError> send_until_it_fits(ReplyRequest& request, AppState& state,
                                                 std::string_view message_id, TurnSetup& setup,
                                                 ReplyTurnState& turn, std::string& content,
                                                 std::string& reasoning) {
    std::uint32_t retries = 0;
    std::optional<std::uint32_t> budget_override;
    SentTurn sent;
    while (true) {
        setup.inputs.window = budget_override ? budget_override : setup.effective;
        sent.history = TRY(build_history(state, setup.inputs));
        TRY(settle_turn_compaction(TurnCompaction{.app = &request.app,
                                                  .state = &state,
                                                  .context = &request.context,
                                                  .inputs = &setup.inputs,
                                                  .window = setup.window,
                                                  .after_overflow = budget_override.has_value(),
                                                  .flags = &turn.compaction},
                                   sent.history));
        if (sent.history.user_cut)
            announce_user_cut(request, state, message_id, *sent.history.user_cut, turn);

        turn.streamed_from = setup.endpoint;
        sent.reply =
            stream_request(request, state, setup, sent.history, message_id, content, reasoning);
        if (sent.reply) {
            if (sent.reply->thinking_dropped && !request.thinking_notice_shown.exchange(true))
                (void)add_notice_message(request, state, kThinkingDroppedNotice);
            return sent;
        }
        const CommandError error = providers::convert_provider_error(sent.reply.error());
        if (retries >= kOverflowRetries || !is_context_overflow(error.message))
            return sent;
        ++retries;
        budget_override =
            TRY(shrink_after_overflow(request, state, setup, turn, sent.history, error.message));
        content.clear();
        reasoning.clear();
    }
}

// Checks the chat's token rate against what the server counted, and publishes the chat's
// context state with the answer in it.
void publish_turn_figures(App& app, AppState& state, const ChatContext& chat,
                          const TurnHistory& history, const providers::ChatReply& reply,
                          const std::string& content) {
    const std::optional<float> rate = load_token_rate(state, chat.session_id);
    const std::optional<std::uint32_t> prompt_tokens =
        reply.token_counts ? reply.token_counts->prompt_tokens : std::nullopt;
    if (prompt_tokens)
        check_token_rate(state, chat, history, *prompt_tokens, rate);

    std::uint64_t answer_bytes = content.size();
    for (const auto& call : reply.tool_calls)
        answer_bytes += call.arguments.size();
    std::optional<ServerPromptCount> count;
    if (prompt_tokens)
        count = ServerPromptCount{*prompt_tokens, answer_bytes};
    const UsageEstimate usage = estimate_usage(history.prompt_bytes + answer_bytes, count, rate);
    ContextState after = history.context;
    after.used = usage.used;
    after.estimated = usage.estimated;
    after.pending = is_compaction_pending(state, chat.session_id);
    publish_context_state(app, state, after);
}

// How the answer ends the turn: cancelled, broken off, cut off by the output limit, with tool
// calls (only while the chat still has access), or answered.
Expected<TurnOutcome, TurnError> turn_outcome(ReplyRequest& request, AppState& state,
                                              providers::ChatReply& reply) {
    if (reply.cancelled)
        return unexpected(TurnError::from_provider(providers::ProviderError::cancelled()));
    if (reply.finish_reason == providers::FinishReason::Error) {
        return unexpected(TurnError::from_provider(
            providers::ProviderError::server_error(std::string(kBrokeOffPartway))));
    }
    if (reply.finish_reason == providers::FinishReason::Length)
        return TurnOutcome{TurnOutcome::Kind::OutputLimit, {}};
    if (!reply.tool_calls.empty() && current_chat_access(request, state) != Access::None)
        return TurnOutcome{TurnOutcome::Kind::ToolCalls, std::move(reply.tool_calls)};
    return TurnOutcome{TurnOutcome::Kind::Answered, {}};
}

}  // namespace

std::optional<std::uint32_t> window_from_overflow(std::span<const std::uint32_t> counts) {
    if (counts.size() < 2)
        return std::nullopt;
    const auto [low, high] = std::ranges::minmax(counts);
    if (low == high || low == 0)
        return std::nullopt;
    return low;
}

std::uint32_t overflow_budget(std::optional<std::uint32_t> known_window,
                              std::span<const std::uint32_t> counts, std::uint64_t prompt_bytes) {
    const std::uint64_t estimate = std::min(ceil_div(prompt_bytes, 3), kU32Max);
    const std::uint64_t base = known_window ? *known_window : estimate;
    std::uint64_t budget;
    if (!counts.empty() && std::ranges::max(counts) > base)
        budget = std::min(estimate * base / std::ranges::max(counts), kU32Max);
    else
        budget = std::min(estimate, base) / 2;
    return budget == 0 ? 1 : static_cast<std::uint32_t>(budget);
}

TurnError TurnError::from_provider(const providers::ProviderError& error) {
    return {providers::convert_provider_error(error), error.kind};
}

bool TurnError::lost_connection() const {
    using Kind = providers::ProviderError::Kind;
    return kind == Kind::Unreachable || kind == Kind::Timeout || kind == Kind::ConnectionLost;
}

Expected<TurnOutcome, TurnError> run_model_turn(ReplyRequest& request, AppState& state,
                                                const TurnInputs& inputs, ReplyTurnState& turn,
                                                std::string& content, std::string& reasoning) {
    const ChatContext& chat = request.context;
    TurnSetup setup;
    TRY(prepare_turn(request, state, inputs, setup));
    SentTurn sent =
        TRY(send_until_it_fits(request, state, inputs.message_id, setup, turn, content, reasoning));
    if (!reasoning.empty())
        note_reasoning_seen(request.app, state, chat.provider_id, chat.model_id);
    if (!sent.reply)
        return unexpected(TurnError::from_provider(sent.reply.error()));
    publish_turn_figures(request.app, state, chat, sent.history, *sent.reply, content);
    turn.token_counts = sent.reply->token_counts;
    return turn_outcome(request, state, *sent.reply);
}

void save_turn_learnings(ReplyRequest& request, AppState& state, ReplyTurnState& turn) {
    if (auto endpoint = std::exchange(turn.streamed_from, std::nullopt))
        save_learned_think_start(state, request.context.provider_id, *endpoint,
                                 request.context.model_id);
}

}  // namespace praxle::desktop
