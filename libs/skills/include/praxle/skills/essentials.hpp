#pragma once
// The essentials pack the program carries: five short skills and a read-me, written into the
// skills folder from the copy compiled in, and compared against it.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/skills/error.hpp"

namespace praxle::skills {

struct EssentialsFile {
    std::string_view path;  // relative, "/" separated
    std::string_view content;
};

extern const std::array<EssentialsFile, 6> ESSENTIALS_FILES;

// Writes the pack into a staging folder and moves it in place of whatever the pack folder held.
Expected<void, SkillError> write_essentials_pack(const std::filesystem::path& skills_dir);

// Whether the pack folder holds exactly the embedded files, byte for byte, and nothing else.
Expected<bool, SkillError> essentials_are_current(const std::filesystem::path& skills_dir);

// Appends the path relative to `base` of every file below `folder`. Links are entries of their
// own and are not descended into, so a link cycle cannot make the listing endless.
Expected<void, SkillError> collect_files(const std::filesystem::path& base,
                                         const std::filesystem::path& folder,
                                         std::vector<std::filesystem::path>& list);

}  // namespace praxle::skills
