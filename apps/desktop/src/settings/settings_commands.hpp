#pragma once
// The settings change behind update_settings.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/settings.hpp"

namespace praxle::desktop {

struct AppState;

inline constexpr std::uint16_t kLowestRemotePort = 1024;

// Merges `patch` into `document`: where both are objects member by member (descending), anywhere
// else the patch value replaces the document value whole (arrays and null included).
void merge_settings_json(nlohmann::json& document, const nlohmann::json& patch);

// Under one hold of the database mutex from the load to the save: merges the patch into the stored
// settings, reads the result strictly, refuses a changed remote port below 1024 and stores the
// whole document. Nothing is stored on any failure.
Expected<storage::AppSettings, CommandError> apply_settings_patch(AppState& state,
                                                                  std::string_view patch_text);

// Under one hold of the database mutex: loads the settings, sets `github` alone and stores the
// whole document. Nothing is stored when the load fails.
Expected<void, CommandError> store_github_auth(AppState& state, GithubAuth auth);

}  // namespace praxle::desktop
