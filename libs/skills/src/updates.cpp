#include "praxle/skills/updates.hpp"

#include <sys/stat.h>

#include "praxle/base/text.hpp"
#include "praxle/skills/pack_git.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnCommits =
    "this pack has commits of its own, which an update would throw away; nothing was changed. "
    "Remove the pack and install it again to get the latest version";
constexpr std::string_view kSharedGitFolder =
    "this pack's .git folder points at another repository, so it is not updated";
constexpr std::string_view kNoGitFolder =
    "this pack has no .git folder of its own, so it is not updated";

Expected<std::uint32_t, SkillError> behind_count(const fs::path& skills_dir,
                                                 std::string_view name) {
    const fs::path pack = TRY(resolve_pack_dir(skills_dir, name));
    TRY(fetch_pack(pack));
    return count_commits(pack, "HEAD..@{upstream}");
}

// A pack without a .git entry of its own would lead git to a repository in a folder above it,
// and one whose .git folder shares another repository's would change that one: both are refused
// before git runs at all.
Expected<void, SkillError> check_own_repository(const fs::path& pack) {
    struct stat own {};
    if (::lstat((pack / ".git").c_str(), &own) != 0)
        return unexpected(SkillError::git(std::string(kNoGitFolder)));
    struct stat info {};
    if (::stat((pack / ".git" / "commondir").c_str(), &info) == 0)
        return unexpected(SkillError::git(std::string(kSharedGitFolder)));
    return {};
}

// After a merge that could not fast-forward: reset onto the upstream when the pack's commit is an
// old position of a rewritten upstream, else the refusal.
Expected<void, SkillError> recover_refused_merge(const fs::path& pack, SkillError merge_error) {
    std::string own =
        TRY(run_pack_git(pack, {"rev-list", "--count", "@{upstream}..HEAD"}, kQueryTimeLimit));
    if (trim_white_space(own) == "0")
        return unexpected(std::move(merge_error));
    std::string shallow =
        TRY(run_pack_git(pack, {"rev-parse", "--is-shallow-repository"}, kQueryTimeLimit));
    std::string status =
        TRY(run_pack_git(pack, {"status", "--porcelain", "--untracked-files=no"}, kQueryTimeLimit));
    if (trim_white_space(shallow) != "true" || !trim_white_space(status).empty())
        return unexpected(std::move(merge_error));
    if (!TRY(head_in_upstream_reflog(pack)))
        return unexpected(SkillError::git(std::string(kOwnCommits)));
    TRY(run_pack_git(pack, {"reset", "--quiet", "--keep", "@{upstream}"}, kMergeTimeLimit));
    return {};
}

}  // namespace

Expected<fs::path, SkillError> resolve_pack_dir(const fs::path& skills_dir, std::string_view name) {
    TRY(check_pack_name(name));
    const fs::path candidate = skills_dir / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return unexpected(SkillError::no_such_pack(std::string(name)));
    struct stat own {};
    if (::lstat(candidate.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
        return unexpected(SkillError::no_such_pack(std::string(name)));
    return candidate;
}

Expected<std::vector<SkillUpdate>, SkillError> check_pack_updates(const fs::path& skills_dir) {
    SkillCatalog catalog = TRY(scan_skill_catalog(skills_dir));
    std::vector<SkillUpdate> updates;
    for (const SkillPack& pack : catalog.packs) {
        if (!pack.source_url)
            continue;
        auto behind = behind_count(skills_dir, pack.name);
        if (behind)
            updates.push_back({pack.name, *behind, std::nullopt});
        else
            updates.push_back({pack.name, std::nullopt, behind.error().display()});
    }
    return updates;
}

Expected<PackUpdate, SkillError> update_pack(const fs::path& skills_dir, std::string_view name) {
    const fs::path pack = TRY(resolve_pack_dir(skills_dir, name));
    TRY(check_own_repository(pack));
    const std::string old_head = TRY(read_pack_head(pack));
    TRY(fetch_pack(pack));
    auto merged =
        run_pack_git(pack, {"merge", "--quiet", "--ff-only", "@{upstream}"}, kMergeTimeLimit);
    if (!merged)
        TRY(recover_refused_merge(pack, std::move(merged.error())));
    const std::string new_head = TRY(read_pack_head(pack));
    PackUpdate update;
    if (new_head != old_head)
        update.pulled = TRY(count_commits(pack, old_head + ".." + new_head));
    update.catalog = TRY(scan_skill_catalog(skills_dir));
    return update;
}

}  // namespace praxle::skills
