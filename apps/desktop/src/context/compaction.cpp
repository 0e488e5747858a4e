#include "context/compaction.hpp"

#include "core/session_caches.hpp"
#include "core/state.hpp"

namespace praxle::desktop {

namespace {

constexpr std::uint64_t kCompactFromPercent = 80;
constexpr std::uint64_t kRegrowthPercent = 10;

}  // namespace

std::optional<CompactionBaseline> compaction_baseline(AppState& state,
                                                      std::string_view session_id) {
    std::optional<TokenRateEntry> found = state.token_rates.get(std::string(session_id));
    if (!found)
        return std::nullopt;
    const TokenRateEntry& entry = *found;
    switch (entry.last_window_state) {
        case WindowState::NotRecorded:
            return std::nullopt;
        case WindowState::Unknown:
            return CompactionBaseline{entry.last_used, std::nullopt};
        case WindowState::Known:
            return CompactionBaseline{entry.last_used, entry.last_window};
    }
    return std::nullopt;
}

void record_compaction_baseline(AppState& state, std::string_view session_id, std::uint32_t used,
                                std::optional<std::uint32_t> window) {
    record_turn_usage(state, session_id, used, window ? WindowState::Known : WindowState::Unknown,
                      window.value_or(0));
}

CompactionChoice choose_compaction(const CompactionFigures& figures) {
    if (figures.pending)
        return figures.cut_mode ? CompactionChoice::Cut : CompactionChoice::Compact;
    if (figures.cut_mode || !figures.window)
        return CompactionChoice::Nothing;
    std::uint64_t window = *figures.window;
    std::uint64_t used = std::uint64_t{figures.used} * 100;
    if (used < window * kCompactFromPercent && !(figures.left_out && figures.can_compact))
        return CompactionChoice::Nothing;
    if (figures.baseline && figures.baseline->window == figures.window &&
        used < std::uint64_t{figures.baseline->used} * 100 + window * kRegrowthPercent)
        return CompactionChoice::Nothing;
    return CompactionChoice::Compact;
}

void set_context_state(AppState& state, const ContextState& context) {
    (void)state.context_states.put(context.session_id, context);
}

}  // namespace praxle::desktop
