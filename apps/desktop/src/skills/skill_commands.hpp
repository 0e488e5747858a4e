#pragma once
// The skill commands: list_skills, remove_skill_pack, install_skill_pack, check_skill_updates,
// update_skill_pack, install_essentials and essentials_current. Each works in the skills folder
// of the data folder, on the executor thread it runs on, holds no lock and sends no event; a
// SkillError becomes its command error through convert_skill_error.

#include <filesystem>
#include <string>
#include <vector>

#include "praxle/skills/catalog.hpp"
#include "praxle/skills/updates.hpp"

namespace praxle::desktop {

// The skills folder of a data folder.
std::filesystem::path skills_folder(const std::filesystem::path& data_dir);

// The JSON forms, members in this order:
//   SkillCatalog {root, packs, problems}
//   SkillPack    {name, path, source_url, skills}
//   SkillInfo    {id, name, description}
//   SkillUpdate  {name, behind, error}
//   the update's answer {catalog, pulled}
void write_catalog_json(const skills::SkillCatalog& catalog, std::string& out);
void write_updates_json(const std::vector<skills::SkillUpdate>& updates, std::string& out);
void write_pack_update_json(const skills::PackUpdate& update, std::string& out);

}  // namespace praxle::desktop
