#include "praxle/git/filters.hpp"

#include "praxle/base/text.hpp"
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
