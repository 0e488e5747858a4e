#include "context/session_context.hpp"

#include "context/context_window.hpp"
#include "context/system_prompt.hpp"
#include "context/token_estimates.hpp"
#include "context/token_rate.hpp"
#include "core/run_registry.hpp"
#include "core/session_caches.hpp"
#include "core/state.hpp"

namespace praxle::desktop {

Expected<SessionContext, CommandError> load_session_context(App& app, AppState& state,
                                                            const ChatContext& context,
                                                            std::optional<std::uint32_t> window,
                                                            bool compacting,
                                                            const TurnPrompt* system_prompt) {
    SessionContext loaded;
    {
        DatabaseLock lock = state.db.lock();
        auto messages = storage::load_session_messages(lock.connection(), context.session_id);
        if (!messages)
            return unexpected(CommandError{ErrorCode::Storage, messages.error().display()});
        auto rows = storage::load_session_tool_replay(lock.connection(), context.session_id);
        if (!rows)
            return unexpected(CommandError{ErrorCode::Storage, rows.error().display()});
        loaded.messages = std::move(*messages);
        loaded.tool_results = std::move(*rows);
    }
    if (system_prompt != nullptr) {
        loaded.system_prompt = *system_prompt;
    } else {
        loaded.system_prompt =
            TRY(build_system_prompt(app, state, context, window, std::nullopt, std::nullopt));
    }

    HistoryInputs inputs;
    inputs.session_id = context.session_id;
    inputs.model_id = context.model_id;
    inputs.messages = loaded.messages;
    inputs.tool_rows = loaded.tool_results;
    inputs.prompt = &loaded.system_prompt;
    inputs.window = window;
    learn_token_rate(state, inputs);
    inputs.window = rate_lowered_window(window, load_token_rate(state, context.session_id));
    TurnHistory history = TRY(build_history(state, inputs));

    loaded.context = std::move(history.context);
    loaded.context.compacting = compacting;
    loaded.fixed_size = history.fixed_bytes;
    loaded.budget_window = history.window_basis;
    return loaded;
}

Expected<ContextState, CommandError> context_state(App& app, AppState& state,
                                                   std::string_view session_id) {
    if (is_session_running(state, session_id)) {
        if (std::optional<ContextState> stored = cached_context_state(state, session_id)) {
            stored->pending = is_compaction_pending(state, session_id);
            return std::move(*stored);
        }
    }
    auto session = TRY(load_chat(state, session_id));
    ChatContext context =
        build_chat_context(state, session, session.provider_id.value_or(""), CancellationToken());
    std::optional<std::uint32_t> window = model_context_window(state, context);
    const bool compacting = state.running_compactions.contains(session.id);
    auto loaded = TRY(load_session_context(app, state, context, window, compacting));
    return std::move(loaded.context);
}

}  // namespace praxle::desktop
