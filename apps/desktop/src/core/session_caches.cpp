#include "core/session_caches.hpp"

#include "core/state.hpp"

namespace praxle::desktop {

std::optional<ContextState> cached_context_state(AppState& state, std::string_view session_id) {
    std::lock_guard lock(state.context_states.mutex);
    auto found = state.context_states.map.find(std::string(session_id));
    if (found == state.context_states.map.end())
        return std::nullopt;
    return found->second;
}

bool is_compaction_pending(AppState& state, std::string_view session_id) {
    std::lock_guard lock(state.pending_compactions.mutex);
    return state.pending_compactions.set.contains(std::string(session_id));
}

CachedWindow cached_model_window(AppState& state, std::string_view provider_id,
                                 std::string_view model_id) {
    Instant now = state.clock.now();
    std::pair<std::string, std::string> key{std::string(provider_id), std::string(model_id)};
    std::lock_guard lock(state.model_windows.mutex);
    auto found = state.model_windows.map.find(key);
    if (found == state.model_windows.map.end())
        return {};
    const ModelWindow& entry = found->second;
    if (!entry.recorded_at)
        return {true, entry.window};
    // A stamp ahead of now counts as fresh.
    bool fresh = *entry.recorded_at > now || now - *entry.recorded_at < kLearnedWindowFreshness;
    return {fresh, entry.window};
}

void record_turn_usage(AppState& state, std::string_view session_id, std::uint32_t used,
                       WindowState window_state, std::uint32_t window_value) {
    std::lock_guard lock(state.token_rates.mutex);
    TokenRateEntry& entry = state.token_rates.map[std::string(session_id)];
    entry.last_used = used;
    entry.last_window_state = window_state;
    entry.last_window = window_value;
}

}  // namespace praxle::desktop
