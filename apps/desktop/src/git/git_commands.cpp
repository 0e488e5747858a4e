#include "git/git_commands.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/app.hpp"
#include "core/events.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/git/commits.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"
#include "praxle/workspace/protection.hpp"
#include "workspaces/workspace_idle.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using git::GitError;

// The empty side of an untracked file's diff. `git diff --no-index` needs the platform's null
// device: with Windows' "NUL" git fails to read it, exits with 1 (which counts as "differs") and
// prints nothing, so every untracked diff would come back empty.
constexpr std::string_view kNullDevice = "/dev/null";
constexpr std::chrono::seconds kGitTimeLimit{30};

std::string needs_confirmation(std::string_view path, std::string_view reason) {
    return std::string(path) + ": " + std::string(reason) + ", so it needs your confirmation";
}

struct ProtectedPath {
    std::string_view path;
    std::string_view reason;
};

// The entry's path, or else its rename or copy source, when it may hold secrets, with the reason.
std::optional<ProtectedPath> protected_path(const git::StatusEntry& entry) {
    if (auto reason = workspace::protection_reason(entry.path))
        return ProtectedPath{entry.path, *reason};
    if (entry.orig_path) {
        if (auto reason = workspace::protection_reason(*entry.orig_path))
            return ProtectedPath{*entry.orig_path, *reason};
    }
    return std::nullopt;
}

// Gives every entry whose path, or else whose rename or copy source, may hold secrets that reason
// as its protection, in place of a filter note; other entries keep what they had.
void mark_protected_paths(std::vector<git::StatusEntry>& files) {
    for (git::StatusEntry& entry : files) {
        if (auto found = protected_path(entry))
            entry.protection = std::string(found->reason);
    }
}

// The diff of one file of the repository: the whole untracked file as added (`untracked` wins),
// the index against HEAD (`staged`), or the working tree against the index; cut to the diff
// limit with its marker. A file that may hold secrets shows as binary: the secret-attributes
// file says so, but the repository's own .gitattributes outrank it (`* diff` turns every diff
// back on), so the text is also taken out here.
Expected<std::string, GitError> read_file_diff(const git::RepoRoot& repo, std::string_view path,
                                               bool staged, bool untracked) {
    TRY(git::check_git_path(path));
    // Fixed prefixes and no colour: the secret files' parts are found by their "--- a/" lines.
    std::vector<std::string> args{"--literal-pathspecs", "diff",       "--no-ext-diff",
                                  "--no-textconv",       "--no-color", "--src-prefix=a/",
                                  "--dst-prefix=b/"};
    std::vector<std::int32_t> ok_codes;
    if (untracked) {
        std::error_code error;
        const fs::file_status entry = fs::symlink_status(repo.top_level / path, error);
        if (!error && fs::is_directory(entry))
            return unexpected(GitError::invalid(std::string(path) + " is not a regular file"));
        args.insert(args.end(), {"--no-index", "--", std::string(kNullDevice), std::string(path)});
        // 1: the two sides differ, which they always do here.
        ok_codes.push_back(1);
    } else if (staged) {
        args.insert(args.end(), {"--cached", "--", std::string(path)});
    } else {
        args.insert(args.end(), {"--", std::string(path)});
    }
    git::GitOutput output = TRY(git::run_git(
        repo.top_level, {.args = args, .time_limit = kGitTimeLimit, .ok_codes = ok_codes}));
    // `--no-index` also exits with 1 when it cannot read the file; then it printed no diff.
    if (untracked && output.exit_code == 1 && output.stdout.empty()) {
        if (std::string error = git::error_output_text(output.stderr); !error.empty())
            return unexpected(GitError::failed(std::move(error)));
    }
    const bool asked_for_secret = workspace::protection_reason(path).has_value();
    return git::truncate_diff(git::binary_diffs_where(
        git::output_to_string(std::move(output.stdout)), [&](std::string_view file) {
            return asked_for_secret || workspace::protection_reason(file).has_value();
        }));
}

// The Git work of one command: a Git error becomes its command error, and a fault of ours that
// escapes the step becomes internal with its text, as for any other failed job.
template <typename Step>
auto git_step(Step&& step)
    -> Expected<typename std::invoke_result_t<Step>::value_type, CommandError> {
    using Value = typename std::invoke_result_t<Step>::value_type;
    using Result = Expected<Value, CommandError>;
    return catch_thrown([&]() -> Result { return map_error(step(), git::convert_git_error); },
                        [](std::optional<std::string_view> thrown) -> Result {
                            return unexpected(thrown_internal_error(thrown));
                        });
}

template <typename T>
Expected<T, CommandFailure> or_failure(Expected<T, CommandError> result) {
    return map_error(std::move(result), command_failure);
}

Expected<fs::path, CommandFailure> workspace_root(App& app, CommandArgs& args,
                                                  std::string_view workspace_id) {
    AppState& state = TRY(args.app_state(app));
    return or_failure(resolve_workspace(state, workspace_id));
}

// ---- Reading ----------------------------------------------------------------------------------

CommandResult git_status(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    AppState& state = TRY(args.app_state(app));
    Expected<git::GitStatus, CommandError> status =
        [&]() -> Expected<git::GitStatus, CommandError> {
        auto root = resolve_workspace(state, workspace_id);
        if (!root)
            return unexpected(root.error());
        return git_step([&] { return read_workspace_status(*root); });
    }();
    // No stored workspace, no folder or no repository: the page shows "not a repository".
    if (!status && status.error().code == ErrorCode::NotFound)
        status = git::GitStatus{};
    if (!status)
        return unexpected(command_failure(status.error()));
    std::string out;
    write_git_status_json(*status, out);
    return out;
}

CommandResult git_diff(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto path = TRY(args.required<std::string>("path"));
    const bool staged = TRY(args.required<bool>("staged"));
    const bool untracked = TRY(args.required<bool>("untracked"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    std::string diff = TRY(or_failure(git_step([&]() -> Expected<std::string, GitError> {
        git::RepoRoot repo = TRY(git::open_repository(root));
        return read_file_diff(repo, path, staged, untracked);
    })));
    std::string out;
    json::write_string(out, diff);
    return out;
}

CommandResult git_log(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    const auto limit = TRY(args.required<std::uint32_t>("limit"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    auto entries = TRY(or_failure(git_step([&]() -> Expected<std::vector<git::LogEntry>, GitError> {
        git::RepoRoot repo = TRY(git::open_repository(root));
        return git::read_log(repo.top_level, limit);
    })));
    std::string out;
    write_log_json(entries, out);
    return out;
}

CommandResult git_branches(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    auto branches =
        TRY(or_failure(git_step([&]() -> Expected<std::vector<git::BranchEntry>, GitError> {
            git::RepoRoot repo = TRY(git::open_repository(root));
            return git::list_branches(repo.top_level);
        })));
    std::string out;
    write_branches_json(branches, out);
    return out;
}

// ---- Changing ---------------------------------------------------------------------------------

// A changing command's success: git_changed for the workspace, then the result.
CommandResult announced(App& app, std::string workspace_id, std::string result_json) {
    emit_app_event(app, GitChanged{std::move(workspace_id)});
    return result_json;
}

CommandResult git_stage(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto paths = TRY(args.required<std::vector<std::string>>("paths"));
    const bool allow_protected = TRY(args.optional<bool>("allowProtected")).value_or(false);
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    TRY(or_failure(git_step([&]() -> Expected<void, GitError> {
        git::RepoRoot repo = TRY(git::open_repository(root));
        if (!allow_protected) {
            for (const std::string& path : paths) {
                if (auto reason = workspace::protection_reason(path))
                    return unexpected(GitError::invalid(needs_confirmation(path, *reason)));
            }
        }
        return git::stage_paths(repo.top_level, paths);
    })));
    return announced(app, std::move(workspace_id), "null");
}

CommandResult git_unstage(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto paths = TRY(args.required<std::vector<std::string>>("paths"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    TRY(or_failure(git_step([&]() -> Expected<void, GitError> {
        git::RepoRoot repo = TRY(git::open_repository(root));
        TRY(git::check_git_paths(paths));
        auto head =
            TRY(git::run_git(repo.top_level, {.args = {"rev-parse", "--verify", "-q", "HEAD"},
                                              .time_limit = kGitTimeLimit,
                                              .ok_codes = {1}}));
        // Before the first commit there is no HEAD to restore from: take the paths out of the
        // index instead, paths it does not hold included.
        std::vector<std::string> unstage =
            head.stdout.empty()
                ? std::vector<std::string>{"--literal-pathspecs", "rm", "--cached", "-r", "-q",
                                           "--ignore-unmatch",    "--"}
                : std::vector<std::string>{"--literal-pathspecs", "restore", "--staged", "--"};
        unstage.insert(unstage.end(), paths.begin(), paths.end());
        TRY(git::run_git(repo.top_level, {.args = unstage, .time_limit = kGitTimeLimit}));
        return {};
    })));
    return announced(app, std::move(workspace_id), "null");
}

CommandResult git_commit(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto message = TRY(args.required<std::string>("message"));
    const bool allow_protected = TRY(args.optional<bool>("allowProtected")).value_or(false);
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    git::LogEntry made = TRY(or_failure(git_step([&]() -> Expected<git::LogEntry, GitError> {
        git::RepoRoot repo = TRY(git::open_repository(root));
        git::GitStatus status = TRY(git::read_status(repo));
        if (!allow_protected) {
            for (const git::StatusEntry& entry : status.files) {
                if (!entry.staged)
                    continue;
                if (auto found = protected_path(entry)) {
                    return unexpected(
                        GitError::invalid(needs_confirmation(found->path, found->reason)));
                }
            }
        }
        return git::create_commit(repo.top_level, message, {});
    })));
    std::string out;
    write_log_entry_json(made, out);
    return announced(app, std::move(workspace_id), std::move(out));
}

CommandResult git_switch_branch(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto name = TRY(args.required<std::string>("name"));
    const bool create = TRY(args.required<bool>("create"));
    AppState& state = TRY(args.app_state(app));
    TRY(or_failure(ensure_workspace_idle(state, workspace_id)));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    std::optional<std::string> lfs_elsewhere =
        TRY(or_failure(git_step([&]() -> Expected<std::optional<std::string>, GitError> {
            git::RepoRoot repo = TRY(git::open_repository(root));
            if (create) {
                TRY(git::switch_new_branch(repo.top_level, name));
                return std::optional<std::string>();
            }
            return git::switch_branch(repo.top_level, name);
        })));
    std::string out = "null";
    if (lfs_elsewhere) {
        out.clear();
        json::write_string(out, *lfs_elsewhere);
    }
    return announced(app, std::move(workspace_id), std::move(out));
}

}  // namespace

Expected<git::GitStatus, GitError> read_workspace_status(const fs::path& root) {
    git::RepoRoot repo = TRY(git::open_repository(root));
    git::GitStatus status = TRY(git::read_status(repo));
    mark_protected_paths(status.files);
    return status;
}

void add_git_commands(CommandTable& table) {
    add_command(table, "git_status", Runs::async, git_status);
    add_command(table, "git_diff", Runs::async, git_diff);
    add_command(table, "git_log", Runs::async, git_log);
    add_command(table, "git_branches", Runs::async, git_branches);
    add_command(table, "git_stage", Runs::async, git_stage);
    add_command(table, "git_unstage", Runs::async, git_unstage);
    add_command(table, "git_commit", Runs::async, git_commit);
    add_command(table, "git_switch_branch", Runs::async, git_switch_branch);
}

}  // namespace praxle::desktop
