#pragma once
// Per-session caches of AppState, kept for the running process only: the last context state of a
// chat, whether a compaction was asked for while its reply ran, context windows learned for models
// and the chat's token-rate record. Each operation takes its table's mutex alone and returns
// copies.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "praxle/base/time.hpp"

namespace praxle::desktop {

struct AppState;

// How long a window learned from a context-overflow answer stays valid.
inline constexpr std::chrono::seconds kLearnedWindowFreshness{900};

// A model's context window; `recorded_at` is set for a window learned from an overflow answer
// (valid for 900 s) and absent for one the server reported (valid until replaced).
struct ModelWindow {
    std::uint32_t window = 0;
    std::optional<Instant> recorded_at;
};

// State word of TokenRateEntry::last_window.
enum class WindowState : std::uint32_t { Unknown = 0, Known = 1, NotRecorded = 2 };

struct TokenRateEntry {
    std::optional<float> rate;
    std::uint32_t last_used = 0;
    WindowState last_window_state = WindowState::NotRecorded;
    std::uint32_t last_window = 0;  // meaningful when last_window_state is Known
    bool rate_loaded = false;
    bool small_window_notice_shown = false;
    bool rate_calibrated = false;
};

std::optional<ContextState> cached_context_state(AppState& state, std::string_view session_id);
bool is_compaction_pending(AppState& state, std::string_view session_id);

struct CachedWindow {
    bool fresh = false;
    std::uint32_t window = 0;  // meaningful only when fresh
};
CachedWindow cached_model_window(AppState& state, std::string_view provider_id,
                                 std::string_view model_id);

void record_turn_usage(AppState& state, std::string_view session_id, std::uint32_t used,
                       WindowState window_state, std::uint32_t window_value);

}  // namespace praxle::desktop
