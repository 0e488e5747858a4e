#include "context/prompt_sources.hpp"

#include "core/app.hpp"

namespace praxle::desktop {

namespace {

// What the prompt sees before the skill packs are registered: nothing is installed.
class NoSkills final : public SkillLookup {
  public:
    std::optional<PromptSkill> load_skill(const std::filesystem::path&,
                                          std::string_view) const override {
        return std::nullopt;
    }
    std::optional<PromptSkill> find_skill_by_id(const std::filesystem::path&,
                                                std::string_view) const override {
        return std::nullopt;
    }
    std::optional<std::vector<SkillInfo>> scan_skill_catalog(
        const std::filesystem::path&) const override {
        return std::vector<SkillInfo>{};
    }
};

}  // namespace

const SkillLookup& prompt_skill_lookup(const App& app) {
    static const NoSkills none;
    std::shared_ptr<PromptSources> sources = app.state<PromptSources>();
    if (!sources || !sources->skills)
        return none;
    // The App keeps its shared state for its whole life, so the lookup outlives the call.
    return *sources->skills;
}

std::optional<nlohmann::json> prompt_tool_definition(const App& app, std::size_t index) {
    std::shared_ptr<PromptSources> sources = app.state<PromptSources>();
    if (!sources || !sources->tool_definition)
        return std::nullopt;
    return sources->tool_definition(index);
}

}  // namespace praxle::desktop
