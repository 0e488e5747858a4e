// Pull requests: the recent list with checks, and pushing the workspace's branch to its origin and
// opening a pull request, after the live repository was checked against what the user confirmed.
// Nothing is pushed before every check passed; nothing is written on GitHub before the push.
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_table.hpp"
#include "github/github_commands.hpp"
#include "github/github_internal.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/branches.hpp"
#include "praxle/git/remotes.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"
#include "praxle/github/pulls.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using namespace github_detail;
using git::GitError;

constexpr std::chrono::seconds kLfsEnvLimit{30};
constexpr std::chrono::seconds kPushLimit{120};

struct PullInput {
    PRAXLE_JSON_RECORD(PullInput, field(std::string, title, required),
                       field(std::string, body, required), field(std::string, base, required),
                       field(bool, draft, required), field(std::string, origin, required),
                       field(std::string, branch, required));
};

CommandResult github_pulls(App& app, CommandArgs& args) {
    auto owner = TRY(args.required<std::string>("owner"));
    auto name = TRY(args.required<std::string>("name"));
    AppState& state = TRY(args.app_state(app));
    github::GitHubClient client = TRY(or_failure(github_command_client(state)));
    std::vector<github::PullRequest> pulls =
        TRY(or_failure(from_github(github::fetch_pulls(client, owner, name))));
    std::string out;
    json::ArrayWriter list(out);
    for (const github::PullRequest& pull : pulls)
        github::write_pull_request_json(pull, list.next());
    list.close();
    return out;
}

Expected<github::RemoteRepo, CommandError> require_github_origin(std::string_view address,
                                                                 std::string_view shown) {
    if (auto repo = github::parse_github_remote_lenient(address))
        return std::move(*repo);
    return unexpected(
        invalid_input("origin (" + std::string(shown) +
                      ") isn't on GitHub, so it can't be the source of a pull request; "
                      "nothing was pushed"));
}

// The LocalMediaDir that `git lfs env` names holds at least one entry.
bool holds_lfs_objects(std::string_view env_output) {
    for (std::string_view line : git::split_fields(env_output)) {
        if (!line.starts_with("LocalMediaDir="))
            continue;
        std::error_code error;
        fs::directory_iterator it(fs::path(std::string(line.substr(14))), error);
        return !error && it != fs::directory_iterator();
    }
    return false;
}

git::GitRunOptions push_options(bool network) {
    git::GitRunOptions options;
    options.hooks = false;
    options.network = network;
    return options;
}

CommandResult github_create_pull(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    PullInput input = TRY(args.required<PullInput>("input"));
    AppState& state = TRY(args.app_state(app));
    if (is_blank(input.title))
        return unexpected(command_failure(invalid_input("the pull request needs a title")));
    GithubLink link = TRY(or_failure(resolve_github_link(state, workspace_id)));
    if (!link.repo)
        return unexpected(
            command_failure(invalid_input("this workspace isn't linked to a GitHub repository")));
    const github::RemoteRepo target = *link.repo;
    github::GitHubClient client = TRY(or_failure(github_command_client(state)));
    fs::path root = TRY(or_failure(resolve_workspace(state, workspace_id)));
    PushTarget push =
        TRY(or_failure(guarded([&] { return check_push_ready(root, input.branch, input.base); })));
    const std::string shown = github::display_remote(push.push_address);
    if (shown != input.origin) {
        return unexpected(
            command_failure(invalid_input("origin is now " + shown + ", not the " + input.origin +
                                          " you confirmed; nothing was pushed")));
    }
    github::RemoteRepo origin = TRY(or_failure(require_github_origin(push.push_address, shown)));
    if (!github::same_github_repo(origin, target)) {
        std::string target_root = TRY(
            or_failure(from_github(github::fork_network_root(client, target.owner, target.name))));
        std::string origin_root = TRY(
            or_failure(from_github(github::fork_network_root(client, origin.owner, origin.name))));
        if (target_root != origin_root) {
            return unexpected(command_failure(invalid_input(
                "origin (" + shown + ") isn't a fork of " + target.owner + "/" + target.name +
                ", so a pull request can't come from it; nothing was pushed")));
        }
    }
    root = TRY(or_failure(resolve_workspace(state, workspace_id)));
    TRY(or_failure(git_guarded([&] { return push_branch(root, push.branch); })));
    emit_app_event(app, GitChanged{workspace_id});

    github::PullHead head = github::pull_head(target, origin, push.branch);
    github::GitHubRequest request =
        github::github_request(client, "POST",
                               "/repos/" + github::path_segment(target.owner) + "/" +
                                   github::path_segment(target.name) + "/pulls");
    github::set_json_body(request, github::pull_request_body(
                                       {input.title, input.body, input.base, input.draft, head}));
    github::ReadAnswer answer =
        TRY(or_failure(from_github(github::send_github_request(client, std::move(request)))));
    std::string out;
    github::write_pull_request_json(github::read_pull_request(answer.value), out);
    return out;
}

}  // namespace

Expected<PushTarget, CommandError> check_push_ready(const fs::path& root, std::string_view branch,
                                                    std::string_view base) {
    git::RepoRoot repository = TRY(map_error(git::open_repository(root), git::convert_git_error));
    git::GitStatus status = TRY(map_error(git::read_status(repository), git::convert_git_error));
    if (!status.branch)
        return unexpected(invalid_input("check out a branch first (HEAD is detached)"));
    if (*status.branch != branch) {
        return unexpected(invalid_input("the workspace is on " + *status.branch + " now, not " +
                                        std::string(branch) + " as confirmed; nothing was pushed"));
    }
    if (*status.branch == base)
        return unexpected(
            invalid_input("create a branch for your changes; you're on the base branch"));
    std::vector<std::string> urls = git::read_push_urls(repository.top_level, "origin");
    if (urls.empty())
        return unexpected(invalid_input("this repository has no origin to push to"));
    if (!github::push_urls_agree(urls.front(), urls))
        return unexpected(invalid_input("this folder's Git config pushes to more than one place"));
    return PushTarget{*status.branch, urls.front()};
}

Expected<void, GitError> push_branch(const fs::path& root, std::string_view branch) {
    git::RepoRoot repository = TRY(git::open_repository(root));
    const fs::path& top = repository.top_level;
    TRY(git::validate_branch_name(top, branch));
    const std::string ref = "refs/heads/" + std::string(branch);
    auto env = git::run_git(
        top, {.args = {"lfs", "env"}, .time_limit = kLfsEnvLimit, .options = push_options(false)});
    if (env && holds_lfs_objects(git::output_to_string(env->stdout))) {
        if (!git::read_local_config(
                 top, "^lfs\\.(customtransfer\\.|extension\\.|standalonetransferagent)")
                 .empty()) {
            return unexpected(
                GitError::invalid("this repository's Git config names a program for Git LFS; push "
                                  "from a terminal if you trust it"));
        }
        std::vector<std::string> endpoints = TRY(git::find_lfs_endpoint(top, std::nullopt, {}));
        std::vector<std::string> urls = git::read_push_urls(top, "origin");
        if (std::optional<std::string> place = git::find_url_rewrite(top, endpoints, urls)) {
            return unexpected(
                GitError::invalid("this repository sends Git LFS uploads to " + *place +
                                  ", not to the origin you confirmed; nothing was pushed. Push "
                                  "from a terminal if you trust it"));
        }
        TRY(git::run_git(top, {.args = {"lfs", "push", "origin", ref},
                               .time_limit = kPushLimit,
                               .options = push_options(true)}));
    }
    TRY(git::run_git(top, {.args = {"push", "--quiet", "--recurse-submodules=no",
                                    "--no-follow-tags", "--receive-pack=git-receive-pack",
                                    "--set-upstream", "origin", ref + ":" + ref},
                           .time_limit = kPushLimit,
                           .options = push_options(true)}));
    return {};
}

void add_github_pull_commands(CommandTable& table) {
    add_command(table, "github_pulls", Runs::async, github_pulls);
    add_command(table, "github_create_pull", Runs::async, github_create_pull);
}

}  // namespace praxle::desktop
