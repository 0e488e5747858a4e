#include "core/session_caches.hpp"

#include "core/state.hpp"

namespace praxle::desktop {

std::optional<ContextState> cached_context_state(AppState& state, std::string_view session_id) {
    return state.context_states.get(std::string(session_id));
}

bool is_compaction_pending(AppState& state, std::string_view session_id) {
    return state.pending_compactions.contains(std::string(session_id));
}

CachedWindow cached_model_window(AppState& state, std::string_view provider_id,
                                 std::string_view model_id) {
    Instant now = state.clock.now();
    std::optional<ModelWindow> entry =
        state.model_windows.get({std::string(provider_id), std::string(model_id)});
    if (!entry)
        return {};
    if (!entry->recorded_at)
        return {true, entry->window};
    // A stamp ahead of now counts as fresh.
    bool fresh = *entry->recorded_at > now || now - *entry->recorded_at < kLearnedWindowFreshness;
    return {fresh, entry->window};
}

void record_turn_usage(AppState& state, std::string_view session_id, std::uint32_t used,
                       WindowState window_state, std::uint32_t window_value) {
    state.token_rates.update(std::string(session_id), [&](TokenRateEntry& entry) {
        entry.last_used = used;
        entry.last_window_state = window_state;
        entry.last_window = window_value;
    });
}

}  // namespace praxle::desktop
