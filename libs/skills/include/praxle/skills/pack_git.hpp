#pragma once
// Every git run of the skill packs: the confined runner with one fixed set of options (the work
// tree pinned where the repository's own configuration would move it, hooks off, network on, Git
// LFS files not downloaded), and the small pack queries built on it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/skills/error.hpp"

namespace praxle::skills {

inline constexpr std::chrono::seconds kCloneTimeLimit{180};
inline constexpr std::chrono::seconds kMergeTimeLimit{120};
inline constexpr std::chrono::seconds kFetchTimeLimit{60};
inline constexpr std::chrono::seconds kQueryTimeLimit{15};

// git's standard output as text (invalid UTF-8 replaced), or Git with the runner's text.
Expected<std::string, SkillError> run_pack_git(const std::filesystem::path& folder,
                                               const std::vector<std::string>& args,
                                               std::chrono::seconds time_limit);

// The trimmed `rev-parse HEAD`.
Expected<std::string, SkillError> read_pack_head(const std::filesystem::path& pack);
// Refuses a pack whose .git folder holds a commondir entry; else fetches its remote.
Expected<void, SkillError> fetch_pack(const std::filesystem::path& pack);
// `rev-list --count {range}` read as an unsigned 32-bit number.
Expected<std::uint32_t, SkillError> count_commits(const std::filesystem::path& pack,
                                                  std::string_view range);
// Whether HEAD is a commit the upstream branch has pointed at at some time (its reflog, or the
// position before its oldest recorded move).
Expected<bool, SkillError> head_in_upstream_reflog(const std::filesystem::path& pack);

// The decimal text as an unsigned 32-bit number (an optional leading "+"); none otherwise.
std::optional<std::uint32_t> read_count(std::string_view text);

}  // namespace praxle::skills
