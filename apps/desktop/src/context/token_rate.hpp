#pragma once
// A chat's token rate: bytes of request text per prompt token, as its model server counted them.
// Stored in the chat's token_rate column and cached per chat for the run of the program (the
// chat's TokenRateEntry). Neither routine fails: a read that fails counts as no rate, a write that
// fails leaves the database as it was while the cache keeps the new value.

#include <cstdint>
#include <optional>
#include <string_view>

namespace praxle::desktop {

struct AppState;

// Measured rates are accepted in this range, and only from a count of at least this many tokens.
inline constexpr float kMinTokenRate = 1.0f;
inline constexpr float kMaxTokenRate = 3.0f;
inline constexpr std::uint32_t kMinMeasuredPromptTokens = 1000;

// The chat's rate: from the cache once it is loaded, else read from the database. A value stored
// by another thread while this one read the database wins.
std::optional<float> load_token_rate(AppState& state, std::string_view session_id);

// Makes `rate` the chat's rate in the cache and, when it changed, in the database.
void save_token_rate(AppState& state, std::string_view session_id, std::optional<float> rate);

// Whether a measured rate may be stored.
bool accepts_token_rate(float rate);

}  // namespace praxle::desktop
