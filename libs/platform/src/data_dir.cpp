#include "praxle/platform/data_dir.hpp"

#include <cstdlib>
#include <string_view>

#include "praxle/base/version.hpp"

namespace praxle::platform {
namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}
}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
    if (auto xdg = absolute_env("XDG_DATA_HOME"))
        return xdg;
    if (auto home = absolute_env("HOME"))
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
    auto base = user_data_dir();
    if (!base)
        return std::nullopt;
    return *base / kAppIdentifier;
}

}  // namespace praxle::platform
