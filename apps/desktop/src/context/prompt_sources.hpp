#pragma once
// What the system prompt takes from the skill packs and the agent tools: the skills it shows or
// applies and the definitions of the tools it offers. Both are reached through PromptSources,
// which start-up registers with the App (a missing one is a fatal error): the lookup over the
// skill packs of the skills folder and the agent tools' definitions.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/words.hpp"
#include "praxle/skills/catalog.hpp"

namespace praxle::desktop {

class App;

// One skill as the prompt shows it.
struct PromptSkill {
    std::string name;
    std::string description;  // its "When to use" line
    std::string body;         // its instructions
    std::string id;           // pack name, "/", folder name
    bool operator==(const PromptSkill&) const = default;
};

// One entry of the catalog of installed skills.
using skills::SkillInfo;

// Skill lookups in a skills folder. A lookup that finds nothing (or fails) gives none.
class SkillLookup {
  public:
    virtual ~SkillLookup() = default;
    // The skill whose id, or else whose name, is `id_or_name`.
    virtual std::optional<PromptSkill> load_skill(const std::filesystem::path& skills_dir,
                                                  std::string_view id_or_name) const = 0;
    virtual std::optional<PromptSkill> find_skill_by_id(const std::filesystem::path& skills_dir,
                                                        std::string_view id) const = 0;
    // Every skill of every pack, packs in catalog order; none when the folder cannot be scanned.
    virtual std::optional<std::vector<SkillInfo>> scan_skill_catalog(
        const std::filesystem::path& skills_dir) const = 0;
};

// The JSON definition of tool `index`, or none when it cannot be built.
using ToolDefinitionBuilder = std::function<std::optional<nlohmann::json>(std::size_t index)>;

struct PromptSources {
    std::shared_ptr<const SkillLookup> skills;
    ToolDefinitionBuilder tool_definition;  // empty: no tool has a definition
};

// The sources registered with the App (App::manage<PromptSources>).
std::shared_ptr<const SkillLookup> prompt_skill_lookup(const App& app);
std::optional<nlohmann::json> prompt_tool_definition(const App& app, std::size_t index);
// The lookup over the skill packs (libs/skills): every call reads the disk afresh.
std::shared_ptr<const SkillLookup> pack_skill_lookup();

}  // namespace praxle::desktop
