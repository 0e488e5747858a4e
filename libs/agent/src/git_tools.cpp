#include "git_tools.hpp"
#include "tool_errors.hpp"

#include "praxle/agent/agent_tools.hpp"

#include <fmt/format.h>

#include "praxle/agent/paths.hpp"
#include "praxle/agent/reading.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/commits.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent {

namespace {

constexpr std::chrono::seconds kDiffTimeLimit{30};

ToolError git_failed(const git::GitError& error) {
    return failed(error.display());
}

// "Added" ... "TypeChanged" in lower case: a type change is one word.
std::string_view state_word(git::ChangeKind kind) {
    switch (kind) {
        case git::ChangeKind::added:
            return "added";
        case git::ChangeKind::modified:
            return "modified";
        case git::ChangeKind::deleted:
            return "deleted";
        case git::ChangeKind::renamed:
            return "renamed";
        case git::ChangeKind::copied:
            return "copied";
        case git::ChangeKind::type_changed:
            return "typechanged";
    }
    return "changed";
}

std::string entry_state(const git::StatusEntry& entry) {
    if (entry.conflicted)
        return "conflicted";
    if (entry.untracked)
        return "untracked";
    if (entry.staged && entry.unstaged)
        return fmt::format("staged {}, unstaged {}", state_word(*entry.staged),
                           state_word(*entry.unstaged));
    if (entry.staged)
        return fmt::format("staged {}", state_word(*entry.staged));
    if (entry.unstaged)
        return fmt::format("unstaged {}", state_word(*entry.unstaged));
    return "changed";
}

std::size_t count_lines(std::string_view text) {
    if (text.empty())
        return 0;
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    return text.ends_with('\n') ? lines : lines + 1;
}

}  // namespace

Expected<DiffText, ToolError> read_workspace_diff(const git::RepoRoot& repo, std::string_view path,
                                                  bool staged) {
    if (!path.empty()) {
        if (auto checked = git::check_git_path(path); !checked)
            return unexpected(git_failed(checked.error()));
    }
    const std::string spec_text = repo.prefix + std::string(path);
    std::vector<std::string> common{"diff", "--no-ext-diff", "--no-textconv", "--no-renames"};
    if (staged)
        common.push_back("--cached");

    std::vector<std::string> names_args = common;
    names_args.insert(names_args.end(), {"--name-only", "-z", "--"});
    if (!spec_text.empty())
        names_args.push_back(":(literal)" + spec_text);
    auto names = git::run_git(repo.top_level, {.args = names_args, .time_limit = kDiffTimeLimit});
    if (!names)
        return unexpected(git_failed(names.error()));
    if (names->truncated)
        return unexpected(git_failed(git::GitError::output_too_large("diff")));

    DiffText result;
    std::vector<std::string> excludes;
    const std::string listing = git::output_to_string(std::move(names->stdout));
    for (std::string_view name : split_nul(listing)) {
        if (name.empty())
            continue;
        std::string_view relative = name;
        if (relative.starts_with(repo.prefix))
            relative.remove_prefix(repo.prefix.size());
        if (workspace::protection_reason(relative)) {
            excludes.push_back(":(exclude,literal)" + std::string(name));
            result.left_out.emplace_back(relative);
        }
    }

    std::vector<std::string> diff_args = common;
    diff_args.push_back("--");
    if (!spec_text.empty())
        diff_args.push_back(":(literal)" + spec_text);
    diff_args.insert(diff_args.end(), excludes.begin(), excludes.end());
    auto diff = git::run_git_plain(repo.top_level, diff_args);
    if (!diff)
        return unexpected(git_failed(diff.error()));
    result.diff = git::truncate_diff(git::output_to_string(std::move(diff->stdout)));
    return result;
}

Expected<ToolOutcome, ToolError> execute_git_status(const ToolContext& context) {
    auto repo = git::open_repository(context.root);
    if (!repo)
        return unexpected(git_failed(repo.error()));
    auto status = git::read_status(*repo);
    if (!status)
        return unexpected(git_failed(status.error()));
    std::string text = "branch: " + status->branch.value_or("(detached)");
    std::size_t count = 0;
    for (const git::StatusEntry& entry : status->files) {
        if (!entry.path.starts_with(status->prefix))
            continue;
        text += "\n" + escape_controls(entry.path.substr(status->prefix.size())) + ": " +
                entry_state(entry);
        ++count;
    }
    return ToolOutcome{fmt::format("{} changed files", count), cap_result(std::move(text))};
}

Expected<ToolOutcome, ToolError> execute_git_diff(const ToolContext& context,
                                                  const GitDiffPayload& payload) {
    auto repo = git::open_repository(context.root);
    if (!repo)
        return unexpected(git_failed(repo.error()));
    const std::string path = payload.path ? to_slash_path(*payload.path) : std::string();
    DiffText diff = TRY(read_workspace_diff(*repo, path, payload.staged));
    const std::size_t lines = count_lines(diff.diff);
    std::string text = is_blank(diff.diff) ? std::string("No changes.") : std::move(diff.diff);
    if (!diff.left_out.empty()) {
        text += "\n(Left out because they may contain secrets: ";
        for (std::size_t i = 0; i < diff.left_out.size(); ++i)
            text += (i == 0 ? "" : ", ") + diff.left_out[i];
        text += ")";
    }
    return ToolOutcome{fmt::format("{} diff lines", lines), cap_result(std::move(text))};
}

Expected<ToolOutcome, ToolError> execute_git_commit(const ToolContext& context,
                                                    const CommitPayload& commit,
                                                    const StopFlag& stop) {
    auto repo = git::open_repository(context.root);
    if (!repo)
        return unexpected(git_failed(repo.error()));
    std::vector<std::string> paths;
    paths.reserve(commit.paths.size());
    for (const std::string& path : commit.paths)
        paths.push_back(repo->prefix + path);
    if (auto staged = git::stage_paths(repo->top_level, paths); !staged)
        return unexpected(git_failed(staged.error()));
    auto entry = git::commit_paths(repo->top_level, commit.message, paths, stop);
    if (!entry)
        return unexpected(git_failed(entry.error()));
    std::string text = "Committed " + entry->short_hash + " \"" + entry->subject + "\"";
    return ToolOutcome{text, text};
}

}  // namespace praxle::agent
