#include "praxle/github/pulls.hpp"

#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"

namespace praxle::github {
namespace {

std::string repo_path(std::string_view owner, std::string_view name) {
    return "/repos/" + path_segment(owner) + "/" + path_segment(name);
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json& found = member(value, key);
    if (found.is_string())
        return found.get<std::string>();
    return std::nullopt;
}

}  // namespace

CheckSummary count_checks(const ListAnswer& check_runs, const ListAnswer& statuses) {
    CheckSummary summary;
    for (const nlohmann::json& page : check_runs.pages) {
        const nlohmann::json& runs = member(page, "check_runs");
        if (!runs.is_array())
            continue;
        for (const nlohmann::json& run : runs) {
            std::optional<std::string> status = string_member(run, "status");
            std::optional<std::string> conclusion = string_member(run, "conclusion");
            if (status != "completed")
                ++summary.pending;
            else if (conclusion == "success" || conclusion == "neutral" || conclusion == "skipped")
                ++summary.passed;
            else
                ++summary.failed;
        }
    }
    for (const nlohmann::json& page : statuses.pages) {
        const nlohmann::json& list = member(page, "statuses");
        if (!list.is_array())
            continue;
        for (const nlohmann::json& status : list) {
            std::optional<std::string> state = string_member(status, "state");
            if (state == "success")
                ++summary.passed;
            else if (state == "pending")
                ++summary.pending;
            else
                ++summary.failed;
        }
    }
    if (summary.failed > 0)
        summary.state = CheckSummaryState::failure;
    else if (summary.pending > 0 || check_runs.more || statuses.more)
        summary.state = CheckSummaryState::pending;
    else if (summary.passed > 0)
        summary.state = CheckSummaryState::success;
    else
        summary.state = CheckSummaryState::none;
    return summary;
}

std::optional<CheckSummary> summarize_checks(const GitHubClient& client, std::string_view owner,
                                             std::string_view name, std::string_view commit) {
    const std::string base = repo_path(owner, name) + "/commits/" + path_segment(commit);
    auto runs = github_get_pages(client, base + "/check-runs?per_page=100");
    if (!runs)
        return std::nullopt;
    auto statuses = github_get_pages(client, base + "/status?per_page=100");
    if (!statuses)
        return std::nullopt;
    return count_checks(*runs, *statuses);
}

Expected<std::vector<PullRequest>, GitHubError> fetch_pulls(const GitHubClient& client,
                                                            std::string_view owner,
                                                            std::string_view name) {
    nlohmann::json list =
        TRY(github_get(client, repo_path(owner, name) +
                                   "/pulls?state=all&sort=updated&direction=desc&per_page=20"));
    std::vector<PullRequest> pulls;
    if (!list.is_array())
        return pulls;
    for (const nlohmann::json& item : list) {
        PullRequest pull = read_pull_request(item);
        if (pull.state == "open") {
            if (std::optional<std::string> sha = string_member(member(item, "head"), "sha"))
                pull.checks = summarize_checks(client, owner, name, *sha);
        }
        pulls.push_back(std::move(pull));
    }
    return pulls;
}

Expected<std::string, GitHubError> fork_network_root(const GitHubClient& client,
                                                     std::string_view owner,
                                                     std::string_view name) {
    nlohmann::json repo = TRY(github_get(client, repo_path(owner, name)));
    std::optional<std::string> root = string_member(member(repo, "source"), "full_name");
    if (!root)
        root = string_member(repo, "full_name");
    if (!root)
        return unexpected(GitHubError::unexpected("no repository name"));
    return ascii_lower(*root);
}

PullHead pull_head(const RemoteRepo& target, const RemoteRepo& origin, std::string_view branch) {
    if (same_github_repo(target, origin))
        return PullHead{std::string(branch), std::nullopt};
    PullHead head{origin.owner + ":" + std::string(branch), std::nullopt};
    if (ascii_iequals(target.owner, origin.owner))
        head.head_repo = origin.name;
    return head;
}

bool push_urls_agree(std::string_view first, const std::vector<std::string>& list) {
    std::optional<RemoteRepo> read = parse_github_remote(first);
    if (!read) {
        for (const std::string& address : list) {
            if (address != first)
                return false;
        }
        return true;
    }
    const std::string owner = lower_full(read->owner);
    const std::string name = lower_full(read->name);
    for (const std::string& address : list) {
        if (address == first)
            continue;
        std::optional<RemoteRepo> other = parse_github_remote(address);
        if (!other || lower_full(other->owner) != owner || lower_full(other->name) != name)
            return false;
    }
    return true;
}

std::string pull_request_body(const PullBody& pull) {
    nlohmann::json body = nlohmann::json::object();
    body["title"] = pull.title;
    body["body"] = pull.body;
    body["head"] = pull.head.head;
    body["base"] = pull.base;
    body["draft"] = pull.draft;
    if (pull.head.head_repo)
        body["head_repo"] = *pull.head.head_repo;
    return json::dump_compact(body);
}

}  // namespace praxle::github
