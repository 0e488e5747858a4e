#include "context/prompt_sources.hpp"

#include "core/app.hpp"
#include "praxle/base/fatal.hpp"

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

namespace {

std::shared_ptr<PromptSources> registered_sources(const App& app) {
    std::shared_ptr<PromptSources> sources = app.state<PromptSources>();
    if (!sources || !sources->skills)
        fatal("the prompt sources were not registered at start-up");
    return sources;
}

}  // namespace

std::shared_ptr<const SkillLookup> no_skill_lookup() {
    return std::make_shared<NoSkills>();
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
