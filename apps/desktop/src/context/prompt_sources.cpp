#include "context/prompt_sources.hpp"

#include "core/app.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/skills/lookup.hpp"

namespace praxle::desktop {

namespace {

PromptSkill prompt_skill(skills::LoadedSkill skill) {
    return PromptSkill{std::move(skill.name), std::move(skill.description), std::move(skill.body),
                       std::move(skill.id)};
}

class PackSkills final : public SkillLookup {
  public:
    std::optional<PromptSkill> load_skill(const std::filesystem::path& skills_dir,
                                          std::string_view id_or_name) const override {
        auto found = skills::load_skill(skills_dir, id_or_name);
        if (!found)
            return std::nullopt;
        return prompt_skill(std::move(*found));
    }
    std::optional<PromptSkill> find_skill_by_id(const std::filesystem::path& skills_dir,
                                                std::string_view id) const override {
        auto found = skills::find_skill_by_id(skills_dir, id);
        if (!found)
            return std::nullopt;
        return prompt_skill(std::move(*found));
    }
    std::optional<std::vector<SkillInfo>> scan_skill_catalog(
        const std::filesystem::path& skills_dir) const override {
        auto catalog = skills::scan_skill_catalog(skills_dir);
        if (!catalog)
            return std::nullopt;
        std::vector<SkillInfo> all;
        for (skills::SkillPack& pack : catalog->packs) {
            for (SkillInfo& skill : pack.skills)
                all.push_back(std::move(skill));
        }
        return all;
    }
};

}  // namespace

namespace {

std::shared_ptr<PromptSources> registered_sources(const App& app) {
    std::shared_ptr<PromptSources> sources = app.state<PromptSources>();
    if (!sources || !sources->skills)
        fatal("the prompt sources were not registered at start-up");
    return sources;
}

}  // namespace

std::shared_ptr<const SkillLookup> pack_skill_lookup() {
    return std::make_shared<PackSkills>();
}

std::shared_ptr<const SkillLookup> prompt_skill_lookup(const App& app) {
    return registered_sources(app)->skills;
}

std::optional<nlohmann::json> prompt_tool_definition(const App& app, std::size_t index) {
    std::shared_ptr<PromptSources> sources = registered_sources(app);
    if (!sources->tool_definition)
        return std::nullopt;
    return sources->tool_definition(index);
}

}  // namespace praxle::desktop
