#include "praxle/git/filters.hpp"

#include <algorithm>

#include "praxle/base/text.hpp"
#include "praxle/git/remotes.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/safety.hpp"

namespace praxle::git {

namespace fs = std::filesystem;

std::vector<std::string> repository_filter_names(const fs::path& folder) {
    std::optional<fs::path> repository = find_git_dir(folder);
    if (repository && !needs_config_scan(*repository))
        return {};
    return unrun_filter_names(read_config_regexp(repository, "^filter\\."));
}

std::string filter_refusal_text(std::string_view path, std::string_view filter) {
    return std::string(path) + " goes through the filter \"" + std::string(filter) +
           "\" this repository's own Git config sets up, which Praxle doesn't run; nothing was "
           "changed. Stage, commit and switch branches in this repository from a terminal";
}

GitError explain_filter_failure(const fs::path& folder, GitError error) {
    if (error.kind != GitErrorKind::Failed)
        return error;
    const std::string& text = error.text;
    for (const std::string& name : repository_filter_names(folder)) {
        std::size_t at = text.find(": clean filter '" + name + "' failed");
        if (at == std::string::npos)
            at = text.find(": smudge filter " + name + " failed");
        if (at == std::string::npos)
            continue;
        std::string_view before = std::string_view(text).substr(0, at);
        constexpr std::string_view kFatal = "fatal: ";
        std::size_t fatal = before.rfind(kFatal);
        if (fatal != std::string_view::npos)
            before.remove_prefix(fatal + kFatal.size());
        return GitError::invalid(filter_refusal_text(trim_white_space(before), name));
    }
    return error;
}

}  // namespace praxle::git

namespace praxle::git {

namespace {

constexpr std::string_view kProgramElsewhere = "a program the folder's Git config names";

std::string trimmed_output(GitOutput output) {
    return std::string(trim_white_space(output_to_string(std::move(output.stdout))));
}

// git with exit code 1 also counting (nothing set, no symbolic ref), trimmed.
Expected<std::string, GitError> read_optional(const fs::path& folder,
                                              std::vector<std::string> args) {
    auto output = TRY(run_git(folder, {.args = args, .ok_codes = {1}}));
    return trimmed_output(std::move(output));
}

bool is_on(std::string value) {
    value = ascii_lower(value);
    return !value.empty() && value != "0" && value != "no" && value != "off" && value != "false";
}

}  // namespace

Expected<std::optional<std::string>, GitError> find_lfs_elsewhere(const fs::path& folder,
                                                                  std::string_view target) {
    if (!read_local_config(folder,
                           "^lfs\\.(customtransfer\\.|extension\\.|standalonetransferagent)")
             .empty())
        return std::optional<std::string>(kProgramElsewhere);

    std::string current =
        TRY(read_optional(folder, {"symbolic-ref", "--quiet", "--short", "HEAD"}));
    constexpr std::string_view kHeads = "refs/heads/";
    std::string target_branch;
    if (target.size() > 10 && target.starts_with(kHeads))
        target_branch = std::string(target.substr(kHeads.size()));

    std::vector<std::string> candidates;
    auto add_branch_remote = [&](const std::string& branch) -> Expected<void, GitError> {
        candidates.push_back(
            TRY(read_optional(folder, {"config", "--get", "branch." + branch + ".remote"})));
        return {};
    };
    if (!current.empty()) {
        TRY(add_branch_remote(current));
        if (!target_branch.empty())
            TRY(add_branch_remote(target_branch));
    } else if (!target_branch.empty()) {
        TRY(add_branch_remote(target_branch));
    }

    auto listed = TRY(run_git_plain(folder, {"remote"}));
    std::string remote_text = output_to_string(std::move(listed.stdout));
    std::vector<std::string> remotes;
    {
        std::string_view rest = remote_text;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            remotes.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    bool all_empty = std::all_of(candidates.begin(), candidates.end(),
                                 [](const std::string& c) { return c.empty(); });
    if (all_empty && remotes.size() == 1)
        candidates.push_back(remotes.front());
    for (const char* key : {"lfs.remote.autodetect", "lfs.remote.searchall"}) {
        std::string value = TRY(read_optional(folder, {"config", "--get", key}));
        if (is_on(value))
            candidates.insert(candidates.end(), remotes.begin(), remotes.end());
    }
    std::erase_if(candidates,
                  [](const std::string& c) { return c.empty() || c == "." || c == "origin"; });
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    std::vector<std::string> endpoints =
        TRY(find_lfs_endpoint(folder, std::string(target), candidates));
    std::vector<std::string> allowed;
    if (std::optional<std::string> origin = read_remote_url(folder, "origin"))
        allowed.push_back(*origin);
    if (std::optional<std::string> text = find_url_rewrite(folder, endpoints, allowed))
        return text;
    for (const std::string& candidate : candidates) {
        std::optional<std::string> address = candidate.find(':') != std::string::npos
                                                 ? std::optional<std::string>(candidate)
                                                 : read_remote_url(folder, candidate);
        if (!address)
            return std::optional<std::string>(kAnotherAddress);
        if (std::optional<std::string> text = find_url_rewrite(folder, {*address}, allowed))
            return text;
    }
    return std::optional<std::string>();
}

}  // namespace praxle::git
