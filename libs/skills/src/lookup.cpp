#include "praxle/skills/lookup.hpp"

#include <tuple>

#include "praxle/base/text.hpp"
#include "praxle/skills/library_url.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;

// The address less every trailing "/" and then every trailing ".git".
std::string_view address_core(std::string_view url) {
    while (url.ends_with('/'))
        url.remove_suffix(1);
    while (url.ends_with(".git"))
        url.remove_suffix(4);
    return url;
}

}  // namespace

Expected<LoadedSkill, SkillError> find_skill_by_id(const fs::path& skills_dir,
                                                   std::string_view id) {
    const std::size_t slash = id.find('/');
    if (slash == std::string_view::npos)
        return unexpected(SkillError::no_such_skill(std::string(id)));
    const std::string_view pack = id.substr(0, slash);
    TRY(check_pack_name(pack));
    for (const fs::path& file : find_skill_files(skills_dir / pack)) {
        auto skill = read_skill_file(pack, file);
        if (skill && skill->id == id)
            return std::move(*skill);
    }
    return unexpected(SkillError::no_such_skill(std::string(id)));
}

int known_pack_rank(const SkillPack& pack, std::string_view library_url) {
    if (pack.name == kLibraryPackName) {
        if (!pack.source_url)
            return 0;
        if (!library_url.empty() &&
            ascii_iequals(address_core(*pack.source_url), address_core(library_url))) {
            return 0;
        }
    }
    if (pack.name == kEssentialsPackName && !pack.source_url)
        return 1;
    return 2;
}

int known_pack_rank(const SkillPack& pack) {
    return known_pack_rank(pack, kSkillLibraryUrl);
}

std::optional<LoadedSkill> load_skill(const fs::path& skills_dir, std::string_view reference) {
    auto catalog = scan_skill_catalog(skills_dir);
    if (!catalog)
        return std::nullopt;
    auto read = [&](std::string_view id) -> std::optional<LoadedSkill> {
        auto skill = find_skill_by_id(skills_dir, id);
        if (!skill)
            return std::nullopt;
        return std::move(*skill);
    };
    for (const SkillPack& pack : catalog->packs) {
        for (const SkillInfo& skill : pack.skills) {
            if (skill.id == reference)
                return read(skill.id);
        }
    }
    std::optional<std::tuple<int, std::string_view, std::string_view>> best;
    for (const SkillPack& pack : catalog->packs) {
        for (const SkillInfo& skill : pack.skills) {
            if (skill.name != reference)
                continue;
            std::tuple<int, std::string_view, std::string_view> key{known_pack_rank(pack),
                                                                    pack.name, skill.id};
            if (!best || key < *best)
                best = key;
        }
    }
    if (!best)
        return std::nullopt;
    return read(std::get<2>(*best));
}

}  // namespace praxle::skills
