#pragma once
// Keeping Git-backed packs current: checking how far each is behind its upstream, and bringing
// one up to its upstream without ever throwing away commits of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/skills/catalog.hpp"
#include "praxle/skills/error.hpp"

namespace praxle::skills {

struct SkillUpdate {
    std::string name;
    std::optional<std::uint32_t> behind;  // none when the check failed
    std::optional<std::string> error;     // the failure's display text
    bool operator==(const SkillUpdate&) const = default;
};

struct PackUpdate {
    SkillCatalog catalog;
    std::uint32_t pulled = 0;  // commits between the heads before and after
};

// The pack folder of a user-given name: the name checked, then a real folder (not a link) of that
// name in the skills folder, else NoSuchPack.
Expected<std::filesystem::path, SkillError> resolve_pack_dir(
    const std::filesystem::path& skills_dir, std::string_view name);

// One entry per pack with a source_url, in catalog order; only a failed scan fails the whole.
Expected<std::vector<SkillUpdate>, SkillError> check_pack_updates(
    const std::filesystem::path& skills_dir);

Expected<PackUpdate, SkillError> update_pack(const std::filesystem::path& skills_dir,
                                             std::string_view name);

}  // namespace praxle::skills
