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

#include "chat/chat_context.hpp"
#include "context/context_window.hpp"
#include "context/history.hpp"
#include "context/system_prompt.hpp"
#include "context/token_estimates.hpp"
#include "context/token_rate.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/session_caches.hpp"
#include "core/state.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"
#include "providers/provider_commands.hpp"
#include "reply/live_reply.hpp"
#include "reply/reply_messages.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_jobs.hpp"
#include "reply/tool_calls.hpp"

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
    if (turn.last_cut_notice == cut.kept)
        return;
    const std::uint64_t left_out = (cut.length - std::min(cut.kept, cut.length)) * 100 /
                                   std::max<std::uint64_t>(cut.length, 1);
    const std::string text = fmt::format(
        "Your message is {}, more than this model's context window holds. Praxle sent the first {} "
        "and the last {}; the {}% between them was left out.",
        format_size_text(cut.length), format_size_text(cut.kept / 2),
        format_size_text(cut.kept / 2), left_out);
    storage::Result<storage::Compaction> stored = [&] {
        DatabaseLock lock = state.db.lock();
        return storage::insert_compaction(lock.connection(), request.context.session_id, message_id,
                                          text, true);
    }();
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

Expected<TurnOutcome, CommandError> run_model_turn(ReplyRequest& request, AppState& state,
                                                   const TurnInputs& inputs, ReplyTurnState& turn,
                                                   std::string& content, std::string& reasoning) {
    ChatContext& chat = request.context;
    App& app = request.app;
    const providers::ProviderEndpoint endpoint = TRY(resolve_provider(state, chat.provider_id));
    LoadedHistory loaded = TRY(load_history(state, chat, inputs.message_id));

    const std::optional<std::uint32_t> window = model_context_window(state, chat);
    std::optional<std::string> note;
    if (inputs.pending_note)
        note = *inputs.pending_note;
    const TurnPrompt prompt =
        TRY(build_system_prompt(app, state, chat, window, inputs.nudge, std::move(note)));

    HistoryInputs history_inputs;
    history_inputs.session_id = chat.session_id;
    history_inputs.model_id = chat.model_id;
    history_inputs.messages = loaded.messages;
    history_inputs.tool_rows = loaded.tool_rows;
    history_inputs.current_message_id = inputs.message_id;
    history_inputs.prompt = &prompt;
    history_inputs.window = window;
    learn_token_rate(state, history_inputs);

    const std::optional<std::uint32_t> effective =
        rate_lowered_window(window, load_token_rate(state, chat.session_id));
    if (effective)
        note_small_window(request, state, prompt, *effective);

    std::uint32_t retries = 0;
    std::optional<std::uint32_t> budget_override;
    TurnHistory history;
    Expected<providers::ChatReply, providers::ProviderError> reply =
        unexpected(providers::ProviderError::cancelled());
    while (true) {
        history_inputs.window = budget_override ? budget_override : effective;
        history = TRY(build_history(state, history_inputs));
        TurnCompaction compaction{&app,
                                  &state,
                                  &chat,
                                  &history_inputs,
                                  window,
                                  budget_override.has_value(),
                                  &turn.compaction};
        TRY(settle_turn_compaction(compaction, history));
        if (history.user_cut)
            announce_user_cut(request, state, inputs.message_id, *history.user_cut, turn);

        StreamCallbackState stream{
            app,     state,     chat.session_id, std::string(inputs.message_id),
            content, reasoning, std::nullopt};
        reply = providers::stream_chat(
            state.provider_client, endpoint, history.request, chat.cancel,
            [&stream](providers::StreamEvent event) { on_stream_event(stream, event); });
        save_learned_think_start(state, chat.provider_id, endpoint, chat.model_id);
        if (reply) {
            if (reply->thinking_dropped && !request.thinking_notice_shown.exchange(true))
                (void)add_notice_message(request, state, kThinkingDroppedNotice);
            break;
        }
        const CommandError error = providers::convert_provider_error(reply.error());
        if (retries >= kOverflowRetries || !is_context_overflow(error.message))
            break;
        ++retries;
        const std::vector<std::uint32_t> counts = token_counts_in_error(error.message);
        std::optional<std::uint32_t> known = window;
        if (!known) {
            known = window_from_overflow(counts);
            if (known)
                remember_model_window(state, chat.provider_id, chat.model_id, *known);
        }
        const std::uint32_t budget = overflow_budget(known, counts, history.prompt_bytes);
        if (!turn.compaction.cut_mode) {
            TurnHistory shrunk = history;
            shrunk.window_basis = budget;
            TurnCompaction squeeze{&app,   &state, &chat,           &history_inputs,
                                   window, false,  &turn.compaction};
            TRY(compact_during_reply(squeeze, shrunk));
        }
        budget_override = budget;
        content.clear();
        reasoning.clear();
    }

    if (!reasoning.empty())
        note_reasoning_seen(app, state, chat.provider_id, chat.model_id);
    if (!reply)
        return unexpected(providers::convert_provider_error(reply.error()));

    const std::optional<float> rate = load_token_rate(state, chat.session_id);
    const std::optional<std::uint32_t> prompt_tokens =
        reply->token_counts ? reply->token_counts->prompt_tokens : std::nullopt;
    if (prompt_tokens)
        check_token_rate(state, chat, history, *prompt_tokens, rate);

    std::uint64_t answer_bytes = content.size();
    for (const auto& call : reply->tool_calls)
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

    turn.token_counts = reply->token_counts;

    if (reply->cancelled)
        return TurnOutcome{TurnOutcome::Kind::Cancelled, {}};
    if (reply->finish_reason == "error") {
        return unexpected(providers::convert_provider_error(
            providers::ProviderError::server_error(std::string(kBrokeOffPartway))));
    }
    if (reply->finish_reason == "length")
        return TurnOutcome{TurnOutcome::Kind::OutputLimit, {}};
    if (!reply->tool_calls.empty() && effective_access(request, state) != Access::None)
        return TurnOutcome{TurnOutcome::Kind::ToolCalls, std::move(reply->tool_calls)};
    return TurnOutcome{TurnOutcome::Kind::Answered, {}};
}

}  // namespace praxle::desktop
