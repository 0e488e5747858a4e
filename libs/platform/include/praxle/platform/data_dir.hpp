#pragma once
// The per-user application-data folder: $XDG_DATA_HOME, else ~/.local/share.

#include <filesystem>
#include <optional>

namespace praxle::platform {

// The user's data folder, or none when neither XDG_DATA_HOME nor HOME gives an absolute path.
// A relative XDG_DATA_HOME is ignored, as the XDG rules ask (the database path must be absolute).
std::optional<std::filesystem::path> user_data_dir();

// The program's own folder inside it: user_data_dir() / "com.praxle.desktop".
std::optional<std::filesystem::path> app_data_dir();

}  // namespace praxle::platform
