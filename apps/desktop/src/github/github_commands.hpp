#pragma once
// The GitHub commands: the account (github_status, github_connect, github_disconnect), the
// repository link (github_repos, github_workspace_repo, github_link_repo), issues (github_issues,
// github_issue, github_start_issue) and pull requests (github_pulls, github_create_pull).
//
// Each call builds its own GitHubClient from the settings and the token source, against
// AppState::github_api_base; nothing is kept between calls but the gh token in memory. The pieces
// below are the steps other code (tests, start-up) reaches.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/words.hpp"
#include "praxle/git/error.hpp"
#include "praxle/github/client.hpp"
#include "praxle/github/remote.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// ---- Shared steps ---------------------------------------------------------------------------

// The token for the source: the stored one unchanged, gh's (cached), or credentials "connect
// GitHub first (Settings → GitHub)".
Expected<std::string, CommandError> resolve_github_token(AppState& state, GithubAuth source);

// The settings' source, its token and a client on the state's API base.
Expected<github::GitHubClient, CommandError> github_command_client(AppState& state);

struct GithubLink {
    std::optional<github::RemoteRepo> repo;
    std::string_view from = "none";  // "linked", "origin" or "none"
};
// The stored link when it holds a "/", else the repository the folder's origin names.
Expected<GithubLink, CommandError> resolve_github_link(AppState& state,
                                                       std::string_view workspace_id);

struct LinkOutcome {
    std::string setup;
    std::optional<std::string> branch;
    std::optional<std::string> origin;
    std::optional<std::string> lfs_elsewhere;
};
// The folder work of github_link_repo on the workspace root.
Expected<LinkOutcome, CommandError> link_workspace_folder(const std::filesystem::path& root,
                                                          std::string_view repo, bool init);

// The issue branch: created (queued) or switched to, made when missing; the LFS notice of a
// switch to an existing branch.
Expected<std::optional<std::string>, git::GitError> prepare_issue_branch(
    const std::filesystem::path& root, std::string_view branch, bool queue);

// The task github_start_issue queues.
struct IssueTask {
    std::string workspace_id;
    std::string title;
    std::string prompt;
    std::string provider_id;
    std::string model_id;
    Access access = Access::Edit;
    std::string branch;
};
// Hands the task to the queue and gives its id.
Expected<std::string, CommandError> queue_issue_task(App& app, AppState& state,
                                                     const IssueTask& task);

// The priority of a task started from an issue.
inline constexpr std::uint8_t kIssueTaskPriority = 50;

// How a task is queued. The queue area lies above this one, so start-up registers it as a
// service.
struct IssueTaskQueue {
    std::function<Expected<std::string, CommandError>(App& app, AppState& state,
                                                      const IssueTask& task)>
        submit;
};

// How a new chat starts its reply with the issue's prompt. The chat area lies above this one, so
// start-up registers it as a service.
struct IssueChatStarter {
    std::function<Expected<void, CommandError>(
        App& app, AppState& state, std::string_view session_id, std::string_view prompt)>
        start;
};

struct PushTarget {
    std::string branch;
    std::string push_address;
};
Expected<PushTarget, CommandError> check_push_ready(const std::filesystem::path& root,
                                                    std::string_view branch, std::string_view base);
Expected<void, git::GitError> push_branch(const std::filesystem::path& root,
                                          std::string_view branch);

}  // namespace praxle::desktop
