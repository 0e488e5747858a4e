#pragma once
// The records GitHub's answers are read into and the JSON forms the front end gets. Reading is
// lenient: a missing member, or one of another type, takes a fixed default, so any JSON value
// reads as a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/json_write.hpp"

namespace praxle::github {

struct Repo {
    std::string owner;
    std::string name;
    std::string default_branch = "main";
    bool is_private = false;
    std::string html_url;
    bool operator==(const Repo&) const = default;
};

struct Issue {
    std::uint64_t number = 0;
    std::string title;
    std::string state;
    std::string author;
    std::vector<std::string> labels;
    std::uint32_t comments = 0;
    std::string updated_at;
    std::string html_url;
    bool operator==(const Issue&) const = default;
};

enum class CheckSummaryState : std::uint8_t { none, pending, success, failure };

struct CheckSummary {
    CheckSummaryState state = CheckSummaryState::none;
    std::uint32_t passed = 0;
    std::uint32_t failed = 0;
    std::uint32_t pending = 0;
    bool operator==(const CheckSummary&) const = default;
};

struct PullRequest {
    std::uint64_t number = 0;
    std::string title;
    std::string state;  // "merged", or GitHub's state
    bool draft = false;
    std::string author;
    std::string head;
    std::string base;
    std::string html_url;
    std::string updated_at;
    std::optional<CheckSummary> checks;
    bool operator==(const PullRequest&) const = default;
};

// Member lookups that never fail: null for a value that is not an object or a missing key.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);
// The string, or the empty text.
std::string text_of(const nlohmann::json& value);
// A non-negative JSON integer, or 0.
std::uint64_t count_of(const nlohmann::json& value);
// A JSON integer from 0 up.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value);

Repo read_repo(const nlohmann::json& value);
Issue read_issue(const nlohmann::json& value);
PullRequest read_pull_request(const nlohmann::json& value);

void write_repo_json(const Repo& repo, std::string& out);
void write_issue_json(const Issue& issue, std::string& out);
void write_check_summary_json(const CheckSummary& checks, std::string& out);
void write_pull_request_json(const PullRequest& pull, std::string& out);

std::string_view check_state_word(CheckSummaryState state);

}  // namespace praxle::github
