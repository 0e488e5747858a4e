// Compaction as it runs: inside a reply (the turn's decision, the summary, the cut) and for an
// idle chat (compact_chat and what the commands and the end of a reply make of it).
#include <cstdio>

#include "context/chat_context.hpp"
#include "context/compaction.hpp"
#include "context/context_window.hpp"
#include "context/history.hpp"
#include "context/kept_tail.hpp"
#include "context/session_context.hpp"
#include "context/summarise.hpp"
#include "context/token_estimates.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/run_registry.hpp"
#include "core/session_caches.hpp"
#include "core/state.hpp"

namespace praxle::desktop {

namespace {

constexpr std::string_view kCutSummary = "Couldn't compact, oldest messages were dropped";

std::uint64_t cut_budget(const TurnHistory& history) {
    return kept_tail_budget(history.window_basis, history.fixed_bytes);
}

bool take_pending_mark(AppState& state, std::string_view session_id) {
    return state.pending_compactions.remove(std::string(session_id));
}

std::string_view current_id(const HistoryInputs& inputs) {
    return inputs.current_message_id.value_or(std::string_view());
}

void cut_turn_history(const TurnCompaction& turn, const TurnHistory& history) {
    cut_history(*turn.app, *turn.state, turn.context->session_id, turn.inputs->messages,
                turn.inputs->tool_rows, current_id(*turn.inputs), cut_budget(history), *turn.flags);
}

std::function<void(const storage::Compaction&)> announce_compaction(App& app) {
    return [&app](const storage::Compaction& compaction) {
        emit_app_event(app, CompactionAdded{compaction});
    };
}

}  // namespace

void publish_context_state(App& app, AppState& state, const ContextState& context) {
    set_context_state(state, context);
    emit_app_event(app, ContextChanged{context});
}

void cut_history(App& app, AppState& state, std::string_view session_id,
                 std::span<const storage::ChatMessageRecord> messages,
                 std::span<const storage::ToolReplay> tool_rows, std::string_view current_id,
                 std::uint64_t budget, ReplyCompactionFlags& flags) {
    ToolRowsByMessage rows = group_tool_rows(tool_rows);
    std::string first_kept =
        select_kept_tail(messages, rows, current_id, budget).value_or(std::string(current_id));
    if (flags.cut_recorded)
        return;
    std::string_view summary = flags.cut_mode ? kCutSummary : std::string_view();
    Expected<storage::Compaction, storage::StorageError> stored;
    {
        DatabaseLock lock = state.db.lock();
        stored =
            storage::insert_compaction(lock.connection(), session_id, first_kept, summary, true);
    }
    if (!stored) {
        std::fprintf(stderr, "could not record a cut in chat %.*s: %s\n",
                     static_cast<int>(session_id.size()), session_id.data(),
                     stored.error().display().c_str());
        return;
    }
    flags.cut_recorded = true;
    emit_app_event(app, CompactionAdded{std::move(*stored)});
}

Expected<void, CommandError> compact_during_reply(const TurnCompaction& turn,
                                                  const TurnHistory& history) {
    AppState& state = *turn.state;
    const ChatContext& context = *turn.context;
    ContextState working = history.context;
    working.compacting = true;
    working.pending = false;
    publish_context_state(*turn.app, state, working);

    SummaryRequest request;
    request.session_id = context.session_id;
    request.provider_id = context.provider_id;
    request.model_id = context.model_id;
    request.context_window = model_context_window(state, context);
    request.cancel = context.cancel;
    request.on_stored = announce_compaction(*turn.app);
    request.messages = turn.inputs->messages;
    request.tool_rows = turn.inputs->tool_rows;
    request.newest_kept_id = turn.inputs->current_message_id;
    request.window = history.window_basis;
    request.fixed_bytes = history.fixed_bytes;
    auto outcome = summarise_history(state, request);

    working.compacting = false;
    publish_context_state(*turn.app, state, working);
    if (!outcome)
        return unexpected(std::move(outcome).error());
    if (*outcome == SummaryOutcome::NotSummarised) {
        turn.flags->cut_mode = true;
        cut_turn_history(turn, history);
    }
    return {};
}

Expected<void, CommandError> settle_turn_compaction(const TurnCompaction& turn,
                                                    TurnHistory& history) {
    AppState& state = *turn.state;
    const std::string& session_id = turn.context->session_id;
    if (turn.after_overflow) {
        record_compaction_baseline(state, session_id, history.prompt_estimate.used, turn.window);
    } else {
        CompactionFigures figures;
        figures.pending = take_pending_mark(state, session_id);
        figures.cut_mode = turn.flags->cut_mode;
        figures.window = turn.window;
        figures.used = history.prompt_estimate.used;
        figures.left_out = history.left_out;
        figures.can_compact = history.context.can_compact;
        figures.baseline = compaction_baseline(state, session_id);
        switch (choose_compaction(figures)) {
            case CompactionChoice::Nothing:
                break;
            case CompactionChoice::Cut:
                cut_turn_history(turn, history);
                history.context.pending = false;
                break;
            case CompactionChoice::Compact: {
                TRY(compact_during_reply(turn, history));
                history = TRY(build_history(state, *turn.inputs));
                record_compaction_baseline(state, session_id, history.prompt_estimate.used,
                                           turn.window);
                break;
            }
        }
    }
    publish_context_state(*turn.app, state, history.context);
    if (!history.user_cut && history.left_out)
        cut_turn_history(turn, history);
    return {};
}

// ---- An idle chat ----

Expected<void, CommandError> compact_chat(App& app, AppState& state, std::string_view session_id) {
    auto session = TRY(load_chat(state, session_id));
    if (!session.provider_id) {
        return unexpected(CommandError{ErrorCode::InvalidInput,
                                       "this chat's provider was deleted; pick another model"});
    }

    CancellationToken token;
    std::uint64_t seq = 0;
    bool registered = false;
    // The run test and the entry in one hold of the registry lock: a reply that starts meanwhile
    // either finds the compaction (and cancels it) or is found here.
    state.runs.if_absent(session.id, [&] {
        registered = state.running_compactions.insert_with(session.id, [&] {
            seq = state.compaction_seq.fetch_add(1);
            return RunningCompaction{token, seq, *session.provider_id};
        });
    });
    if (!registered) {
        return unexpected(
            CommandError{ErrorCode::Busy, is_session_running(state, session.id)
                                              ? "a reply started in this chat"
                                              : "this chat is already being compacted"});
    }

    ChatContext context = build_chat_context(state, session, *session.provider_id, token);
    std::optional<std::uint32_t> window = model_context_window(state, context);
    auto loaded = load_session_context(app, state, context, window, true);
    Expected<SummaryOutcome, CommandError> outcome = SummaryOutcome::NothingToSummarise;
    if (loaded) {
        emit_app_event(app, ContextChanged{loaded->context});
        SummaryRequest request;
        request.session_id = context.session_id;
        request.provider_id = context.provider_id;
        request.model_id = context.model_id;
        request.context_window = window;
        request.cancel = token;
        request.on_stored = announce_compaction(app);
        request.messages = loaded->messages;
        request.tool_rows = loaded->tool_results;
        request.window = loaded->budget_window;
        request.fixed_bytes = loaded->fixed_size;
        outcome = summarise_history(state, request);
    }

    if (!state.running_compactions.take_if(
            session.id, [&](const RunningCompaction& running) { return running.seq == seq; })) {
        return {};  // a new reply took over the chat: it sends its own states
    }
    if (!loaded)
        return unexpected(std::move(loaded).error());

    std::optional<std::uint32_t> figures_window;
    if (const auto* cell = context.caches->context_window.get(); cell && *cell) {
        figures_window = *cell;
    } else if (CachedWindow cached =
                   cached_model_window(state, context.provider_id, context.model_id);
               cached.fresh) {
        figures_window = cached.window;
    }
    bool summarised = outcome && *outcome == SummaryOutcome::Summarised;
    bool not_summarised = outcome && *outcome == SummaryOutcome::NotSummarised;
    if (auto after = load_session_context(app, state, context, figures_window, false)) {
        if (summarised)
            record_compaction_baseline(state, session.id, after->context.used, figures_window);
        if (not_summarised)
            after->context.error = std::string(kCouldNotSummarise);
        emit_app_event(app, ContextChanged{after->context});
    }
    if (!outcome)
        return unexpected(std::move(outcome).error());
    if (not_summarised)
        return unexpected(CommandError{ErrorCode::Provider, std::string(kCouldNotSummarise)});
    return {};
}

Expected<void, CommandError> compact_session(App& app, AppState& state,
                                             std::string_view session_id) {
    // The mark goes on while the registry lock holds the run: its unregister_run takes it.
    bool marked = state.runs.if_present(
        session_id, [&] { state.pending_compactions.insert(std::string(session_id)); });
    if (!marked)
        return compact_chat(app, state, session_id);
    if (std::optional<ContextState> stored = cached_context_state(state, session_id)) {
        stored->pending = is_compaction_pending(state, session_id);
        publish_context_state(app, state, *stored);
    }
    return {};
}

void start_auto_compaction(App& app, AppState& state, std::string_view session_id,
                           bool reply_cancelled) {
    if (std::optional<ContextState> stored = cached_context_state(state, session_id)) {
        stored->pending = false;
        emit_app_event(app, ContextChanged{*stored});
    }
    if (reply_cancelled)
        return;
    app.executor().spawn([&app, &state, id = std::string(session_id)] {
        auto done = compact_chat(app, state, id);
        if (!done) {
            std::fprintf(stderr, "could not compact chat %s after its reply: %s\n", id.c_str(),
                         done.error().message.c_str());
        }
    });
}

Expected<std::vector<storage::Compaction>, CommandError> list_compactions(
    AppState& state, std::string_view session_id) {
    DatabaseLock lock = state.db.lock();
    auto rows = storage::load_compactions(lock.connection(), session_id);
    if (!rows)
        return unexpected(CommandError{ErrorCode::Storage, rows.error().display()});
    return std::move(*rows);
}

}  // namespace praxle::desktop
