// Issues: the open list, one issue with its newest comments, and starting work on one on a branch
// of its own, as a chat that replies at once or as a queued task.
#include <filesystem>
#include <string>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_table.hpp"
#include "github/github_commands.hpp"
#include "github/github_internal.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/branches.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/github/issues.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/provider.hpp"
#include "workspaces/workspace_idle.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using namespace github_detail;

CommandResult github_issues(App& app, CommandArgs& args) {
    auto owner = TRY(args.required<std::string>("owner"));
    auto name = TRY(args.required<std::string>("name"));
    AppState& state = TRY(args.app_state(app));
    github::GitHubClient client = TRY(or_failure(github_command_client(state)));
    std::vector<github::Issue> issues =
        TRY(or_failure(from_github(github::fetch_open_issues(client, owner, name))));
    std::string out;
    json::ArrayWriter list(out);
    for (const github::Issue& issue : issues)
        github::write_issue_json(issue, list.next());
    list.close();
    return out;
}

CommandResult github_issue(App& app, CommandArgs& args) {
    auto owner = TRY(args.required<std::string>("owner"));
    auto name = TRY(args.required<std::string>("name"));
    auto number = TRY(args.required<std::uint64_t>("number"));
    AppState& state = TRY(args.app_state(app));
    github::GitHubClient client = TRY(or_failure(github_command_client(state)));
    github::IssueDetail detail =
        TRY(or_failure(from_github(github::fetch_issue_detail(client, owner, name, number))));
    std::string out;
    github::write_issue_detail_json(detail, out);
    return out;
}

std::string issue_start_json(std::string_view branch, const std::optional<std::string>& session_id,
                             const std::optional<std::string>& task_id,
                             const std::optional<std::string>& lfs_elsewhere) {
    std::string out;
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "branch", branch);
    json::write_opt_str_field(obj, "session_id", session_id);
    json::write_opt_str_field(obj, "task_id", task_id);
    json::write_opt_str_field(obj, "lfs_elsewhere", lfs_elsewhere);
    obj.close();
    return out;
}

CommandResult github_start_issue(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto owner = TRY(args.required<std::string>("owner"));
    auto name = TRY(args.required<std::string>("name"));
    auto number = TRY(args.required<std::uint64_t>("number"));
    auto provider_id = TRY(args.required<std::string>("providerId"));
    auto model_id = TRY(args.required<std::string>("modelId"));
    auto access = TRY(args.required<Access>("access"));
    auto queue = TRY(args.required<bool>("queue"));
    AppState& state = TRY(args.app_state(app));

    if (access == Access::None)
        return unexpected(command_failure(invalid_input("pick Ask, Edit or Agent access")));
    if (is_blank(model_id))
        return unexpected(command_failure(invalid_input("pick a model first")));
    auto provider = state.db.with(
        [&](storage::Connection& conn) { return storage::load_provider(conn, provider_id); });
    if (!provider)
        return unexpected(command_failure(storage_failure(provider.error())));
    if (!*provider)
        return unexpected(command_failure(CommandError{ErrorCode::NotFound, "provider not found"}));
    if (!queue)
        TRY(or_failure(ensure_workspace_idle(state, workspace_id)));
    GithubLink link = TRY(or_failure(resolve_github_link(state, workspace_id)));
    if (!link.repo)
        return unexpected(
            command_failure(invalid_input("this workspace isn't linked to a GitHub repository")));
    const github::RemoteRepo& linked = *link.repo;
    if (!ascii_iequals(linked.owner, owner) || !ascii_iequals(linked.name, name)) {
        return unexpected(command_failure(
            invalid_input("this workspace is now linked to " + linked.owner + "/" + linked.name +
                          ", not " + owner + "/" + name + "; reload the issue and try again")));
    }
    github::GitHubClient client = TRY(or_failure(github_command_client(state)));
    github::IssueDetail detail = TRY(or_failure(
        from_github(github::fetch_issue_detail(client, linked.owner, linked.name, number))));
    if (!queue)
        TRY(or_failure(ensure_workspace_idle(state, workspace_id)));
    const std::string branch = github::issue_branch_name(number, detail.summary.title);
    fs::path root = TRY(or_failure(resolve_workspace(state, workspace_id)));
    std::optional<std::string> lfs_elsewhere =
        TRY(or_failure(git_guarded([&] { return prepare_issue_branch(root, branch, queue); })));
    emit_app_event(app, GitChanged{workspace_id});
    const std::string prompt = github::build_issue_prompt(detail.summary.number, linked.owner,
                                                          linked.name, branch, detail);
    const std::string title = "#" + std::to_string(number) + " " + detail.summary.title;

    if (queue) {
        IssueTask task{workspace_id, title, prompt, provider_id, model_id, access, branch};
        std::string task_id = TRY(or_failure(queue_issue_task(app, state, task)));
        return issue_start_json(branch, std::nullopt, task_id, std::nullopt);
    }
    auto session = state.db.with([&](storage::Connection& conn) {
        return storage::insert_session(conn, std::string_view(workspace_id), provider_id, model_id,
                                       title, SessionMode::Chat, access, {});
    });
    if (!session)
        return unexpected(command_failure(storage_failure(session.error())));
    std::shared_ptr<IssueChatStarter> starter = app.state<IssueChatStarter>();
    if (!starter)
        return unexpected(
            command_failure(CommandError{ErrorCode::Internal, "chats cannot start here"}));
    TRY(or_failure(starter->start(app, state, session->id, prompt)));
    return issue_start_json(branch, session->id, std::nullopt, lfs_elsewhere);
}

}  // namespace

Expected<std::optional<std::string>, git::GitError> prepare_issue_branch(const fs::path& root,
                                                                         std::string_view branch,
                                                                         bool queue) {
    git::RepoRoot repository = TRY(git::open_repository(root));
    const fs::path& top = repository.top_level;
    std::vector<git::BranchEntry> branches = TRY(git::list_branches(top));
    const bool exists =
        std::any_of(branches.begin(), branches.end(),
                    [&](const git::BranchEntry& entry) { return entry.name == branch; });
    if (queue) {
        if (!exists)
            TRY(git::create_branch(top, branch));
        return std::optional<std::string>();
    }
    if (exists)
        return git::switch_branch(top, branch);
    TRY(git::switch_new_branch(top, branch));
    return std::optional<std::string>();
}

Expected<std::string, CommandError> queue_issue_task(App& app, AppState& state,
                                                     const IssueTask& task) {
    std::shared_ptr<IssueTaskQueue> tasks = app.state<IssueTaskQueue>();
    if (!tasks)
        return unexpected(CommandError{ErrorCode::Internal, "the task queue is not available"});
    return tasks->submit(app, state, task);
}

void add_github_issue_commands(CommandTable& table) {
    add_command(table, "github_issues", Runs::async, github_issues);
    add_command(table, "github_issue", Runs::async, github_issue);
    add_command(table, "github_start_issue", Runs::async, github_start_issue);
}

}  // namespace praxle::desktop
