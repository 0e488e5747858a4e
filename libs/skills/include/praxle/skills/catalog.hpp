#pragma once
// The skill catalog: every pack folder directly in the skills folder with the skills found in it,
// its origin address when it is a Git clone, and one problem line per file that could not be used.
// Built afresh from disk on every call; nothing is cached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/skills/error.hpp"

namespace praxle::skills {

// A pack keeps at most this many skills; the rest give one problem.
inline constexpr std::size_t kPackSkillLimit = 200;
// SKILL.md files are found in the pack folder and down to this many levels below it.
inline constexpr int kSkillSearchDepth = 4;

struct SkillInfo {
    std::string id;
    std::string name;
    std::string description;
    bool operator==(const SkillInfo&) const = default;
};

struct SkillPack {
    std::string name;  // the folder's name
    std::string path;  // the folder's full path
    std::optional<std::string> source_url;
    std::vector<SkillInfo> skills;  // by name, in byte order; equal names in file order
    bool operator==(const SkillPack&) const = default;
};

struct SkillCatalog {
    std::string root;
    std::vector<SkillPack> packs;  // by name, in byte order
    std::vector<std::string> problems;
    bool operator==(const SkillCatalog&) const = default;
};

// Creates the skills folder when missing; fails only when it cannot be created or listed.
Expected<SkillCatalog, SkillError> scan_skill_catalog(const std::filesystem::path& skills_dir);

// Not empty, not beginning with ".", and only ASCII letters, digits, "-", "." and "_";
// otherwise Invalid "invalid name {quoted name}".
Expected<void, SkillError> check_pack_name(std::string_view name);

// The regular files named SKILL.md in the pack folder and down to four levels below it, in path
// order (component by component, bytes). Links, names beginning with "." and node_modules are
// passed over. Never fails.
std::vector<std::filesystem::path> find_skill_files(const std::filesystem::path& pack_dir);

// The url of section [remote "origin"] in the pack's .git/config; none when unreadable or absent.
std::optional<std::string> read_origin_url(const std::filesystem::path& pack_dir);

// The pack folder's own entry is a symbolic link (lstat); false when it cannot be read.
bool is_link(const std::filesystem::path& path);

}  // namespace praxle::skills
