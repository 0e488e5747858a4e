#include "context/token_rate.hpp"

#include <string>

#include "core/state.hpp"

namespace praxle::desktop {

namespace {

std::optional<float> read_stored_rate(AppState& state, std::string_view session_id) {
    std::lock_guard lock(state.db.mutex);
    auto value = storage::query_one(
        state.db.db.connection, "SELECT token_rate FROM chat_sessions WHERE id = ?1", {session_id},
        [](const storage::Row& row) -> storage::Result<std::optional<double>> {
            // Another type than REAL or INTEGER reads as no rate, like NULL.
            auto read = storage::row_get_opt_f64(row, 0);
            if (!read)
                return std::optional<double>();
            return *read;
        });
    if (!value || !*value || !**value)
        return std::nullopt;
    return static_cast<float>(***value);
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
    std::lock_guard lock(state.db.mutex);
    storage::Param value =
        rate ? storage::Param(static_cast<double>(*rate)) : storage::Param(std::nullopt);
    // A failed write is dropped: the cache keeps the new rate for this run.
    (void)state.db.db.connection.execute("UPDATE chat_sessions SET token_rate = ?2 WHERE id = ?1",
                                         {session_id, value});
}

}  // namespace praxle::desktop
