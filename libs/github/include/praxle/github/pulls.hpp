#pragma once
// Pull requests: the recent list with the checks of each open one's head commit, and the pieces
// of opening one (which repository it comes from, its head, its request body).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/github/client.hpp"
#include "praxle/github/records.hpp"
#include "praxle/github/remote.hpp"

namespace praxle::github {

// Check runs and commit statuses of one commit counted together; nothing when a read fails.
std::optional<CheckSummary> summarize_checks(const GitHubClient& client, std::string_view owner,
                                             std::string_view name, std::string_view commit);
// The counting of summarize_checks over pages already read.
CheckSummary count_checks(const ListAnswer& check_runs, const ListAnswer& statuses);

// The 20 most recently updated pull requests, each open one with its checks.
Expected<std::vector<PullRequest>, GitHubError> fetch_pulls(const GitHubClient& client,
                                                            std::string_view owner,
                                                            std::string_view name);

// The fork network's root ("source.full_name", else "full_name"), ASCII lower-cased.
Expected<std::string, GitHubError> fork_network_root(const GitHubClient& client,
                                                     std::string_view owner, std::string_view name);

struct PullHead {
    std::string head;
    std::optional<std::string> head_repo;
    bool operator==(const PullHead&) const = default;
};
PullHead pull_head(const RemoteRepo& target, const RemoteRepo& origin, std::string_view branch);

// Every push address is `first` itself or, when `first` is a GitHub address, the same repository.
bool push_urls_agree(std::string_view first, const std::vector<std::string>& list);

struct PullBody {
    std::string title;
    std::string body;
    std::string base;
    bool draft = false;
    PullHead head;
};
// The request body, keys in byte order: base, body, draft, head, head_repo (when set), title.
std::string pull_request_body(const PullBody& pull);

}  // namespace praxle::github
