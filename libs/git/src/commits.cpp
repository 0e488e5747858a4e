#include "praxle/git/commits.hpp"

#include "praxle/base/text.hpp"
#include "praxle/git/filters.hpp"
#include "praxle/git/run.hpp"

namespace praxle::git {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStageTimeLimit{30};
constexpr std::chrono::seconds kCommitTimeLimit{120};

}  // namespace

Expected<std::vector<std::string>, GitError> check_git_paths(
    const std::vector<std::string>& paths) {
    if (paths.empty())
        return unexpected(GitError::invalid("no files given"));
    for (const std::string& path : paths)
        TRY(check_git_path(path));
    return paths;
}

Expected<void, GitError> stage_paths(const fs::path& folder,
                                     const std::vector<std::string>& paths) {
    TRY(check_git_paths(paths));
    std::vector<std::string> args{"--literal-pathspecs", "add", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    GitRunOptions options;
    options.runs_filters = true;
    auto output =
        run_git(folder, {.args = args, .time_limit = kStageTimeLimit, .options = options});
    if (!output)
        return unexpected(explain_filter_failure(folder, output.error()));
    return {};
}

Expected<LogEntry, GitError> create_commit(const fs::path& folder, const std::string& message,
                                           const std::vector<std::string>& paths, StopFlag cancel) {
    if (is_blank(message))
        return unexpected(GitError::invalid("write a commit message"));
    std::vector<std::string> args{"--literal-pathspecs", "commit", "--quiet", "--file=-"};
    if (!paths.empty()) {
        args.push_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    GitRunOptions options;
    options.hooks = true;
    options.runs_filters = true;
    options.cancel = std::move(cancel);
    auto output = run_git(
        folder,
        {.args = args, .input = message, .time_limit = kCommitTimeLimit, .options = options});
    if (!output)
        return unexpected(explain_filter_failure(folder, output.error()));
    std::vector<LogEntry> log = TRY(read_log(folder, 1));
    if (log.empty())
        return unexpected(GitError::failed("commit not found"));
    return log.front();
}

Expected<LogEntry, GitError> commit_paths(const fs::path& folder, const std::string& message,
                                          const std::vector<std::string>& paths, StopFlag cancel) {
    std::vector<std::string> checked = TRY(check_git_paths(paths));
    return create_commit(folder, message, checked, std::move(cancel));
}

}  // namespace praxle::git
