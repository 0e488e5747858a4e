#pragma once
// Issues: one issue with its newest comments, the branch name work on it gets, and the prompt
// that hands its text to a model as quoted material.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/github/client.hpp"
#include "praxle/github/records.hpp"

namespace praxle::github {

inline constexpr std::size_t kIssueCommentsKept = 50;
inline constexpr std::size_t kIssueListCap = 50;
inline constexpr std::size_t kIssueTextLimit = 24576;

struct IssueComment {
    std::string author;
    std::string body;
    std::string created_at;
    bool operator==(const IssueComment&) const = default;
};

struct IssueDetail {
    Issue summary;
    std::string body;
    std::vector<IssueComment> comments;  // oldest first, the newest 50
};

// The comment pages (of 100) that hold the last 50 of `count` comments: first and last page.
std::pair<std::uint64_t, std::uint64_t> comment_pages(std::uint64_t count);

// GET the issue, then the pages with its newest comments (up to five linked pages when the
// issue gives no comment count).
Expected<IssueDetail, GitHubError> fetch_issue_detail(const GitHubClient& client,
                                                      std::string_view owner, std::string_view name,
                                                      std::uint64_t number);

// The open issues (pull requests left out), 50 at most, from at most five pages.
Expected<std::vector<Issue>, GitHubError> fetch_open_issues(const GitHubClient& client,
                                                            std::string_view owner,
                                                            std::string_view name);

// {"summary":…,"body":…,"comments":[{"author","body","created_at"}…]}
void write_issue_detail_json(const IssueDetail& detail, std::string& out);

// "issue-{number}-{slug}": the title's ASCII letters and digits in lower case, words joined by
// "-", at most 40 bytes (cut at a "-" from byte 20 on when there is one), "work" when empty.
std::string issue_branch_name(std::uint64_t number, std::string_view title);

// Every "<" that opens or closes a tag named issue (any case) as "&lt;".
std::string escape_issue_tags(std::string_view text);

std::string build_issue_prompt(std::uint64_t number, std::string_view owner, std::string_view name,
                               std::string_view branch, const IssueDetail& detail);

}  // namespace praxle::github
