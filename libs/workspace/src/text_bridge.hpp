#pragma once
// Text conversions the workspace code needs at its edges.

#include <filesystem>
#include <string>
#include <string_view>

namespace praxle::workspace {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// A path in its display form.
inline std::string display_path(const std::filesystem::path& path) {
    return lossy_text(path.native());
}

}  // namespace praxle::workspace
