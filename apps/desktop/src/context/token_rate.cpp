#include "context/token_rate.hpp"

#include <string>

#include "core/state.hpp"
#include "core/storage_log.hpp"

namespace praxle::desktop {

namespace {

std::optional<float> read_stored_rate(AppState& state, std::string_view session_id) {
    DatabaseLock lock = state.db.lock();
    auto value = storage::load_session_token_rate(lock.connection(), session_id);
    if (!value || !*value)
        return std::nullopt;
    return static_cast<float>(**value);
}

}  // namespace

bool accepts_token_rate(float rate) {
    return rate >= kMinTokenRate && rate <= kMaxTokenRate;
}

std::optional<float> load_token_rate(AppState& state, std::string_view session_id) {
    if (auto cached = state.token_rates.get(std::string(session_id)); cached && cached->rate_loaded)
        return cached->rate;
    std::optional<float> stored = read_stored_rate(state, session_id);
    // Another thread may have loaded (or saved) the rate meanwhile; the first load wins.
    return state.token_rates.update(std::string(session_id), [&](TokenRateEntry& entry) {
        if (!entry.rate_loaded) {
            entry.rate = stored;
            entry.rate_loaded = true;
        }
        return entry.rate;
    });
}

void save_token_rate(AppState& state, std::string_view session_id, std::optional<float> rate) {
    bool changed = state.token_rates.update(std::string(session_id), [&](TokenRateEntry& entry) {
        bool differs = !entry.rate_loaded || entry.rate != rate;
        entry.rate = rate;
        entry.rate_loaded = true;
        return differs;
    });
    if (!changed)
        return;
    DatabaseLock lock = state.db.lock();
    std::optional<double> value;
    if (rate)
        value = static_cast<double>(*rate);
    // The cache keeps the new rate for this run whether or not it was stored.
    log_unstored("a chat's token rate",
                 storage::save_session_token_rate(lock.connection(), session_id, value));
}

}  // namespace praxle::desktop
