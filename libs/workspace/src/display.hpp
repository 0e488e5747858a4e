#pragma once

#include <filesystem>
#include <string>

#include "praxle/base/text.hpp"

namespace praxle::workspace {

// A path in its display form: its bytes as text, invalid sequences shown as U+FFFD.
inline std::string display_path(const std::filesystem::path& path) {
    return to_utf8_lossy(path.native());
}

}  // namespace praxle::workspace
