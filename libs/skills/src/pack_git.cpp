#include "praxle/skills/pack_git.hpp"

#include <sys/stat.h>

#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"

namespace praxle::skills {
namespace fs = std::filesystem;

Expected<std::string, SkillError> run_pack_git(const fs::path& folder,
                                               const std::vector<std::string>& args,
                                               std::chrono::seconds time_limit) {
    git::GitRequest request;
    request.args = args;
    request.time_limit = time_limit;
    request.options.work_tree = git::find_pinned_work_tree(folder);
    request.options.hooks = false;
    request.options.network = true;
    request.options.lfs_skip_smudge = true;
    auto output = git::run_git(folder, request);
    if (!output)
        return unexpected(SkillError::git(output.error().display()));
    return git::output_to_string(std::move(output->stdout));
}

Expected<std::string, SkillError> read_pack_head(const fs::path& pack) {
    std::string out = TRY(run_pack_git(pack, {"rev-parse", "HEAD"}, kQueryTimeLimit));
    return std::string(trim_white_space(out));
}

Expected<void, SkillError> fetch_pack(const fs::path& pack) {
    struct stat info {};
    if (::stat((pack / ".git" / "commondir").c_str(), &info) == 0) {
        return unexpected(SkillError::git(
            "this pack's .git folder points at another repository, so it is not updated"));
    }
    TRY(run_pack_git(
        pack, {"fetch", "--quiet", "--no-recurse-submodules", "--upload-pack=git-upload-pack"},
        kFetchTimeLimit));
    return {};
}

std::optional<std::uint32_t> read_count(std::string_view text) {
    return read_decimal<std::uint32_t>(text);
}

Expected<std::uint32_t, SkillError> count_commits(const fs::path& pack, std::string_view range) {
    std::string out =
        TRY(run_pack_git(pack, {"rev-list", "--count", std::string(range)}, kQueryTimeLimit));
    std::string_view trimmed = trim_white_space(out);
    if (auto count = read_count(trimmed))
        return *count;
    return unexpected(SkillError::git("unexpected rev-list output: " + std::string(trimmed)));
}

Expected<bool, SkillError> head_in_upstream_reflog(const fs::path& pack) {
    std::string upstream_out = TRY(
        run_pack_git(pack, {"rev-parse", "--symbolic-full-name", "@{upstream}"}, kQueryTimeLimit));
    const std::string upstream(trim_white_space(upstream_out));
    const std::string head = TRY(read_pack_head(pack));
    std::string reflog =
        run_pack_git(pack, {"log", "--walk-reflogs", "--format=%H", upstream, "--"},
                     kQueryTimeLimit)
            .value_or(std::string());
    std::vector<std::string_view> lines = split_lines(reflog);
    for (std::string_view line : lines) {
        if (line == head)
            return true;
    }
    auto before = run_pack_git(
        pack,
        {"rev-parse", "--verify", "--quiet", upstream + "@{" + std::to_string(lines.size()) + "}"},
        kQueryTimeLimit);
    if (before) {
        for (std::string_view line : split_lines(*before)) {
            if (line == head)
                return true;
        }
    }
    return false;
}

}  // namespace praxle::skills
