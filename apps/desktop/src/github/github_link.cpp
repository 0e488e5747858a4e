// The repository link: the user's repositories, which repository a workspace belongs to, and
// linking a workspace (with the folder work that gives it a repository and an origin).
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_table.hpp"
#include "github/github_commands.hpp"
#include "github/github_internal.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/branches.hpp"
#include "praxle/git/remotes.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"
#include "praxle/github/records.hpp"
#include "praxle/storage/workspace.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using namespace github_detail;
using git::GitError;

constexpr std::chrono::seconds kLinkGitLimit{30};

// Entries that do not make a folder hold content.
bool passed_over(std::string_view name) {
    return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini" || name == ".git";
}

Expected<bool, GitError> folder_is_empty(const fs::path& root) {
    std::error_code error;
    fs::directory_iterator it(root, error);
    if (error)
        return unexpected(GitError::failed(error.message()));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return unexpected(GitError::failed(error.message()));
        if (!passed_over(to_utf8_lossy(it->path().filename().string())))
            return false;
    }
    if (error)
        return unexpected(GitError::failed(error.message()));
    return true;
}

Expected<void, GitError> git_here(const fs::path& folder, std::vector<std::string> args,
                                  std::vector<std::int32_t> ok_codes = {}) {
    TRY(git::run_git(
        folder,
        {.args = std::move(args), .time_limit = kLinkGitLimit, .ok_codes = std::move(ok_codes)}));
    return {};
}

LinkOutcome word(std::string setup) {
    return LinkOutcome{std::move(setup), std::nullopt, std::nullopt, std::nullopt};
}

Expected<LinkOutcome, GitError> link_folder(const fs::path& root, std::string_view repo,
                                            bool init) {
    const std::string address = github::github_remote_address(repo);
    const bool empty = TRY(folder_is_empty(root));
    std::error_code error;
    const bool has_git = fs::exists(fs::symlink_status(root / ".git", error));
    if (!has_git && empty) {
        TRY(git_here(root, {"init", "--quiet"}));
    } else if (!has_git) {
        auto outer = git::open_repository(root);
        // open_repository takes only a repository's top level, and refuses a folder inside one
        // as a folder whose configuration points elsewhere.
        if (outer || (outer.error().kind == git::GitErrorKind::Invalid && git::find_git_dir(root)))
            return word("inside_repository");
        if (outer.error().kind != git::GitErrorKind::NotRepo)
            return unexpected(outer.error());
        if (!init)
            return word("needs_init");
        TRY(git_here(root, {"init", "--quiet"}));
        git::RepoRoot repository = TRY(git::open_repository(root));
        TRY(git::add_origin_remote(repository.top_level, address));
        return word("origin_added");
    }
    git::RepoRoot repository = TRY(git::open_repository(root));
    const fs::path& top = repository.top_level;
    std::optional<std::string> origin = git::read_remote_url(top, "origin");
    if (origin && !github::remote_is_repo(repo, *origin)) {
        LinkOutcome outcome = word("other_origin");
        outcome.origin = github::display_remote(*origin);
        return outcome;
    }
    const bool had_origin = origin.has_value();
    if (!origin) {
        TRY(git_here(top, {"remote", "add", "--", "origin", address}));
        // A rewrite in Git's configuration can make the new remote lead elsewhere.
        std::optional<std::string> added = git::read_remote_url(top, "origin");
        if (added && !github::remote_is_repo(repo, *added)) {
            LinkOutcome outcome = word("other_origin");
            outcome.origin = github::display_remote(*added);
            return outcome;
        }
    }
    std::string settled = had_origin ? "connected" : "origin_added";
    if (!empty)
        return word(settled);
    git::GitOutput head =
        TRY(git::run_git(top, {.args = {"rev-parse", "--verify", "--quiet", "HEAD"},
                               .time_limit = kLinkGitLimit,
                               .ok_codes = {1}}));
    if (!trim_white_space(head.stdout).empty())
        return word(settled);
    std::optional<git::TrackedBranch> tracked = TRY(git::checkout_tracking_branch(top));
    LinkOutcome outcome = word("fetched");
    if (tracked) {
        outcome.branch = tracked->branch;
        outcome.lfs_elsewhere = tracked->lfs_elsewhere;
    }
    return outcome;
}

std::string link_outcome_json(const LinkOutcome& outcome) {
    std::string out;
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "setup", outcome.setup);
    json::write_opt_str_field(obj, "branch", outcome.branch);
    json::write_opt_str_field(obj, "origin", outcome.origin);
    json::write_opt_str_field(obj, "lfs_elsewhere", outcome.lfs_elsewhere);
    obj.close();
    return out;
}

CommandResult github_repos(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    github::GitHubClient client = TRY(or_failure(github_command_client(state)));
    github::ListAnswer list = TRY(or_failure(
        from_github(github::github_get_pages(client, "/user/repos?sort=updated&per_page=100"))));
    std::string out;
    json::ArrayWriter repos(out);
    for (const nlohmann::json& page : list.pages) {
        if (!page.is_array())
            continue;
        for (const nlohmann::json& item : page)
            github::write_repo_json(github::read_repo(item), repos.next());
    }
    repos.close();
    return out;
}

CommandResult github_workspace_repo(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    AppState& state = TRY(args.app_state(app));
    GithubLink link = TRY(or_failure(resolve_github_link(state, workspace_id)));
    fs::path root = TRY(or_failure(resolve_workspace(state, workspace_id)));
    std::optional<git::GitStatus> status;
    std::optional<std::string> origin;
    TRY(or_failure(guarded([&]() -> Expected<void, CommandError> {
        auto repository = git::open_repository(root);
        if (!repository)
            return {};
        if (auto read = git::read_status(*repository))
            status = std::move(*read);
        if (auto push = git::read_origin_push_url(repository->top_level))
            origin = github::display_remote(*push);
        return {};
    })));
    std::optional<github::Repo> repo;
    if (link.repo) {
        github::GitHubClient client = TRY(or_failure(github_command_client(state)));
        nlohmann::json answer = TRY(or_failure(from_github(
            github::github_get(client, "/repos/" + github::path_segment(link.repo->owner) + "/" +
                                           github::path_segment(link.repo->name)))));
        repo = github::read_repo(answer);
    }
    std::string out;
    json::ObjectWriter obj(out);
    if (repo)
        github::write_repo_json(*repo, obj.key("repo"));
    else
        json::write_null_field(obj, "repo");
    json::write_str_field(obj, "from", link.from);
    json::write_opt_str_field(obj, "origin", origin);
    json::write_opt_str_field(obj, "current_branch", status ? status->branch : std::nullopt);
    json::write_u32_field(obj, "ahead", status ? status->ahead : 0);
    json::write_bool_field(obj, "has_upstream", status && status->upstream.has_value());
    obj.close();
    return out;
}

CommandResult github_link_repo(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    std::optional<std::string> repo = TRY(args.optional<std::string>("repo"));
    std::optional<bool> init = TRY(args.optional<bool>("init"));
    AppState& state = TRY(args.app_state(app));
    if (!repo) {
        auto cleared = state.db.with([&](storage::Connection& conn) {
            return storage::update_workspace_github_repo(conn, workspace_id, std::nullopt);
        });
        if (!cleared)
            return unexpected(command_failure(storage_failure(cleared.error())));
        return link_outcome_json(word("unlinked"));
    }
    if (!github::parse_github_remote("https://" + std::string(github::kGithubHost) + "/" + *repo))
        return unexpected(command_failure(invalid_input("use the form owner/name")));
    auto workspace = state.db.with(
        [&](storage::Connection& conn) { return storage::load_workspace(conn, workspace_id); });
    if (!workspace)
        return unexpected(command_failure(storage_failure(workspace.error())));
    if (!*workspace)
        return unexpected(
            command_failure(CommandError{ErrorCode::NotFound, "workspace not found"}));
    LinkOutcome outcome = word("git_off");
    if ((*workspace)->git_enabled) {
        fs::path root = TRY(or_failure(resolve_workspace(state, workspace_id)));
        outcome = TRY(or_failure(link_workspace_folder(root, *repo, init.value_or(false))));
    }
    auto stored = state.db.with([&](storage::Connection& conn) {
        return storage::update_workspace_github_repo(conn, workspace_id, *repo);
    });
    if (!stored)
        return unexpected(command_failure(storage_failure(stored.error())));
    emit_app_event(app, GitChanged{workspace_id});
    return link_outcome_json(outcome);
}

}  // namespace

Expected<LinkOutcome, CommandError> link_workspace_folder(const fs::path& root,
                                                          std::string_view repo, bool init) {
    return git_guarded([&] { return link_folder(root, repo, init); });
}

Expected<GithubLink, CommandError> resolve_github_link(AppState& state,
                                                       std::string_view workspace_id) {
    auto stored = state.db.with([&](storage::Connection& conn) {
        return storage::load_workspace_github_repo(conn, workspace_id);
    });
    if (!stored)
        return unexpected(storage_failure(stored.error()));
    if (*stored) {
        std::size_t slash = (*stored)->find('/');
        if (slash != std::string::npos)
            return GithubLink{
                github::RemoteRepo{(*stored)->substr(0, slash), (*stored)->substr(slash + 1)},
                "linked"};
    }
    fs::path root = TRY(resolve_workspace(state, workspace_id));
    return guarded([&]() -> Expected<GithubLink, CommandError> {
        auto repository = git::open_repository(root);
        if (!repository)
            return GithubLink{};
        std::optional<std::string> origin = git::read_remote_url(repository->top_level, "origin");
        if (!origin)
            return GithubLink{};
        std::optional<github::RemoteRepo> repo = github::parse_github_remote(*origin);
        if (!repo)
            return GithubLink{};
        return GithubLink{std::move(*repo), "origin"};
    });
}

void add_github_link_commands(CommandTable& table) {
    add_command(table, "github_repos", Runs::async, github_repos);
    add_command(table, "github_workspace_repo", Runs::async, github_workspace_repo);
    add_command(table, "github_link_repo", Runs::async, github_link_repo);
}

}  // namespace praxle::desktop
