#pragma once
// One SKILL.md file: an optional front-matter header (a forgiving subset of a YAML mapping, of
// which only `name` and `description` are used) and the instructions below it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "praxle/base/expected.hpp"
#include "praxle/skills/error.hpp"

namespace praxle::skills {

// Larger skill files are refused ("{path}: larger than 256 KB").
inline constexpr std::uintmax_t kSkillFileLimitBytes = 256 * 1024;
// A display name keeps at most this many characters.
inline constexpr std::size_t kSkillNameLimitChars = 100;

struct LoadedSkill {
    std::string id;           // pack name, "/", folder name
    std::string name;         // never empty
    std::string description;  // "" when the header has none
    std::string body;         // trimmed
    bool operator==(const LoadedSkill&) const = default;
};

struct FrontMatter {
    // Every key read, a later one replacing an earlier one of the same name.
    std::map<std::string, std::string> keys;
    std::string_view body;  // everything after the closing fence, or the whole text
};

// Splits a file's text into its header keys and its body (a leading byte-order mark dropped).
FrontMatter split_front_matter(std::string_view text);

// Reads and parses one SKILL.md; `pack` is the pack's folder name as the caller knows it.
Expected<LoadedSkill, SkillError> read_skill_file(std::string_view pack,
                                                  const std::filesystem::path& file);

}  // namespace praxle::skills
