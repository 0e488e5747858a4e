#include "praxle/git/branches.hpp"

#include "praxle/base/text.hpp"
#include "praxle/git/filters.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"

namespace praxle::git {

namespace fs = std::filesystem;

namespace {

// Runs that may download (the switch with its LFS files, fetching the origin).
constexpr std::chrono::seconds kNetworkTimeLimit{600};

GitRunOptions network_options(bool runs_filters, bool lfs_skip_smudge) {
    GitRunOptions options;
    options.network = true;
    options.runs_filters = runs_filters;
    options.lfs_skip_smudge = lfs_skip_smudge;
    return options;
}

std::string lfs_failure_text(std::string_view name, std::string_view detail) {
    std::string quoted = "\"" + std::string(name) + "\"";
    return "Git LFS could not download a file of " + quoted +
           ", so the switch stopped part way and you are still on the branch you were on. Files "
           "of " +
           quoted +
           " that were already written are left in the folder as untracked files, and a switch "
           "refuses while they are in the way: delete them, or run `git clean` in a terminal, "
           "and try again. Git said: " +
           std::string(detail);
}

// Nothing, or the refusal when the switch would move a file through one of the repository's
// own filters (or move a .gitattributes, or the changes cannot be listed).
Expected<void, GitError> check_switch_filters(const fs::path& folder, std::string_view name) {
    std::vector<std::string> filters = repository_filter_names(folder);
    if (filters.empty())
        return {};
    auto refuse = [&](std::string_view path, std::string_view filter) {
        return unexpected(GitError::invalid(filter_refusal_text(path, filter)));
    };
    auto diff = run_git_plain(
        folder, {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--name-only", "-z",
                 "HEAD", "refs/heads/" + std::string(name), "--"});
    if (!diff || diff->truncated)
        return refuse(name, filters.front());
    std::string text = output_to_string(std::move(diff->stdout));
    std::vector<std::string> paths;
    for (std::string_view piece : split_nul(text))
        paths.emplace_back(piece);
    if (paths.empty())
        return {};
    for (const std::string& path : paths) {
        std::size_t slash = path.rfind('/');
        std::string_view last = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
        if (last == ".gitattributes")
            return refuse(path, filters.front());
    }
    std::vector<FilterMatch> matches = TRY(check_filter_attr(folder, paths, filters));
    if (!matches.empty())
        return refuse(matches.front().path, matches.front().filter);
    return {};
}

}  // namespace

Expected<void, GitError> validate_branch_name(const fs::path& folder, std::string_view name) {
    auto refuse = [&] {
        return unexpected(GitError::invalid(std::string(name) + " is not a valid branch name"));
    };
    if (name.empty() || name.front() == '-' || name.find("@{") != std::string_view::npos ||
        name == "@")
        return refuse();
    if (!run_git_plain(folder, {"check-ref-format", "--branch", std::string(name)}))
        return refuse();
    return {};
}

std::vector<BranchEntry> parse_branch_list(std::string_view output) {
    std::vector<BranchEntry> branches;
    for (std::string_view line : split_fields(output)) {
        if (line.find('\0') == std::string_view::npos)
            continue;
        std::vector<std::string_view> fields = split_nul(line);
        BranchEntry entry;
        entry.name = std::string(fields[0]);
        entry.current = fields.size() > 1 && fields[1] == "*";
        if (fields.size() > 2 && !fields[2].empty())
            entry.upstream = std::string(fields[2]);
        branches.push_back(std::move(entry));
    }
    return branches;
}

Expected<std::vector<BranchEntry>, GitError> list_branches(const fs::path& folder) {
    auto output = TRY(run_git_plain(
        folder, {"for-each-ref", "--format=%(refname:lstrip=2)%00%(HEAD)%00%(upstream:lstrip=2)",
                 "refs/heads"}));
    return parse_branch_list(output_to_string(std::move(output.stdout)));
}

Expected<void, GitError> create_branch(const fs::path& folder, std::string_view name) {
    TRY(validate_branch_name(folder, name));
    TRY(run_git_plain(folder, {"branch", "--quiet", std::string(name)}));
    return {};
}

Expected<void, GitError> switch_new_branch(const fs::path& folder, std::string_view name) {
    TRY(validate_branch_name(folder, name));
    TRY(run_git_plain(folder, {"switch", "--quiet", "--create", std::string(name)}));
    return {};
}

Expected<std::optional<std::string>, GitError> switch_branch(const fs::path& folder,
                                                             std::string_view name) {
    TRY(validate_branch_name(folder, name));
    std::string local = "refs/heads/" + std::string(name);
    auto refs = TRY(run_git_plain(folder, {"for-each-ref", "--format=%(refname)", local,
                                           "refs/remotes/*/" + std::string(name)}));
    std::string text = output_to_string(std::move(refs.stdout));
    std::vector<std::string> candidates;
    for (std::string_view line : split_fields(text)) {
        if (line == local) {
            candidates = {local};
            break;
        }
        candidates.emplace_back(line);
    }

    std::optional<std::string> lfs_elsewhere;
    for (const std::string& candidate : candidates) {
        lfs_elsewhere = TRY(find_lfs_elsewhere(folder, candidate));
        if (lfs_elsewhere)
            break;
    }
    TRY(check_switch_filters(folder, name));

    auto switched = run_git(
        folder, {.args = {"switch", "--quiet", "--no-recurse-submodules", std::string(name)},
                 .time_limit = kNetworkTimeLimit,
                 .options = network_options(true, lfs_elsewhere.has_value())});
    if (switched)
        return lfs_elsewhere;
    GitError error = explain_filter_failure(folder, switched.error());
    if (error.kind == GitErrorKind::Failed &&
        error.text.find("smudge filter lfs failed") != std::string::npos)
        return unexpected(GitError::failed(lfs_failure_text(name, error.text)));
    return unexpected(std::move(error));
}

Expected<std::optional<TrackedBranch>, GitError> checkout_tracking_branch(const fs::path& folder) {
    TRY(run_git(folder, {.args = {"fetch", "--quiet", "--no-recurse-submodules",
                                  "--upload-pack=git-upload-pack", "origin"},
                         .time_limit = kNetworkTimeLimit,
                         .options = network_options(false, false)}));
    auto listed = TRY(run_git(folder, {.args = {"ls-remote", "--symref",
                                                "--upload-pack=git-upload-pack", "origin", "HEAD"},
                                       .time_limit = kNetworkTimeLimit,
                                       .options = network_options(false, false)}));
    std::string text = output_to_string(std::move(listed.stdout));
    constexpr std::string_view kPrefix = "ref: refs/heads/";
    constexpr std::string_view kSuffix = "\tHEAD";
    std::optional<std::string> branch;
    for (std::string_view line : split_fields(text)) {
        if (line.size() >= 21 && line.starts_with(kPrefix) && line.ends_with(kSuffix)) {
            branch = std::string(
                line.substr(kPrefix.size(), line.size() - kPrefix.size() - kSuffix.size()));
            break;
        }
    }
    if (!branch)
        return std::optional<TrackedBranch>();
    TRY(validate_branch_name(folder, *branch));
    std::optional<std::string> lfs_elsewhere =
        TRY(find_lfs_elsewhere(folder, "refs/remotes/origin/" + *branch));
    TRY(run_git(folder,
                {.args = {"checkout", "--quiet", "-b", *branch, "--track", "origin/" + *branch},
                 .time_limit = kNetworkTimeLimit,
                 .options = network_options(false, lfs_elsewhere.has_value())}));
    return std::optional<TrackedBranch>(TrackedBranch{*branch, lfs_elsewhere});
}

}  // namespace praxle::git
