#pragma once
// The key/value accessors of the settings table.

#include <optional>
#include <string>
#include <string_view>

#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

inline constexpr std::string_view kSettingsKey = "app.settings";
inline constexpr std::string_view kOpenWorkspaceIdsKey = "app.open_workspace_ids";
inline constexpr std::string_view kActiveWorkspaceIdKey =
    "app.active_workspace_id";  // older single id

// The stored text of the key; none when it was never written.
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key);
// Inserts or replaces the key's value, stamping updated_at with the current time.
Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value);

}  // namespace praxle::storage
