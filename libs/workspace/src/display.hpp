#pragma once
// Pieces of the workspace messages.

#include <filesystem>
#include <string>
#include <string_view>

#include "praxle/base/text.hpp"

namespace praxle::workspace {

// A path in its display form: its bytes as text, invalid sequences shown as U+FFFD.
inline std::string display_path(const std::filesystem::path& path) {
    return to_utf8_lossy(path.native());
}

// "{requested}: {text}", the shape of most refusals.
inline std::string with_path(std::string_view requested, std::string_view text) {
    std::string out(requested);
    out.append(": ").append(text);
    return out;
}

}  // namespace praxle::workspace
