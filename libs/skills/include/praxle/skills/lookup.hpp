#pragma once
// Turning a chat's reference to a skill into the skill: by id (what a chat's skill list holds) or
// by id or name (what a model asks for), preferring well-known packs among equal names.

#include <filesystem>
#include <optional>
#include <string_view>

#include "praxle/base/expected.hpp"
#include "praxle/skills/catalog.hpp"
#include "praxle/skills/error.hpp"
#include "praxle/skills/skill_file.hpp"

namespace praxle::skills {

inline constexpr std::string_view kEssentialsPackName = "praxle-essentials";
inline constexpr std::string_view kLibraryPackName = "superpowers";

// Reads the skill straight from its pack: Invalid for a pack part that breaks the pack-name rule,
// NoSuchSkill when the id has no "/" or no file of the pack yields it.
Expected<LoadedSkill, SkillError> find_skill_by_id(const std::filesystem::path& skills_dir,
                                                   std::string_view id);

// The skill whose id is `reference`, or else the best-ranked skill of that name; none for every
// failure.
std::optional<LoadedSkill> load_skill(const std::filesystem::path& skills_dir,
                                      std::string_view reference);

// 0 for the public library's pack (no source_url, or cloned from `library_url`), 1 for the
// essentials pack without source_url, 2 for every other pack.
int known_pack_rank(const SkillPack& pack, std::string_view library_url);
// The same against the address this build names.
int known_pack_rank(const SkillPack& pack);

}  // namespace praxle::skills
