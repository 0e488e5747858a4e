#pragma once
// Installing a pack from an https Git address: the address checked and the pack's name derived
// from it before anything touches the network, a shallow clone into a hidden staging folder, then
// the finished clone moved into place.

#include <filesystem>
#include <string>
#include <string_view>

#include "praxle/base/expected.hpp"
#include "praxle/base/web_url.hpp"
#include "praxle/skills/error.hpp"

namespace praxle::skills {

struct PackSource {
    WebUrl url;        // what git is given, in its normalised text form
    std::string name;  // the pack folder's name
};

// The address trimmed and parsed, https only, no credentials, and the pack name from its path's
// last piece (less a lower-case ".git"), checked by the pack-name rule.
Expected<PackSource, SkillError> read_pack_source(std::string_view address);

// ".{name}.partial" in the skills folder.
std::filesystem::path staging_folder(const std::filesystem::path& skills_dir,
                                     std::string_view name);

Expected<void, SkillError> install_pack_from_url(std::string_view address,
                                                 const std::filesystem::path& skills_dir);

// Removes the folder with everything in it, links inside removed as links; an error code on
// failure (what was already removed stays removed).
std::error_code remove_tree(const std::filesystem::path& folder);

}  // namespace praxle::skills
