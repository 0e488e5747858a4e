#include "praxle/skills/pack_git.hpp"

#include <sys/stat.h>

#include "praxle/base/text.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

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
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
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
    std::vector<std::string_view> lines = output_lines(reflog);
    for (std::string_view line : lines) {
        if (line == head)
            return true;
    }
    auto before = run_pack_git(
        pack,
        {"rev-parse", "--verify", "--quiet", upstream + "@{" + std::to_string(lines.size()) + "}"},
        kQueryTimeLimit);
    if (before) {
        for (std::string_view line : output_lines(*before)) {
            if (line == head)
                return true;
        }
    }
    return false;
}

}  // namespace praxle::skills
