#include "praxle/github/records.hpp"

namespace praxle::github {
namespace {

const nlohmann::json kNull;

bool flag_of(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

std::vector<std::string> read_labels(const nlohmann::json& value) {
    if (!value.is_array())
        return {};
    std::vector<std::string> names;
    for (const nlohmann::json& label : value) {
        const nlohmann::json& name = member(label, "name");
        if (!name.is_string())
            return {};
        names.push_back(name.get<std::string>());
    }
    return names;
}

}  // namespace

const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object())
        return kNull;
    auto found = value.find(key);
    return found == value.end() ? kNull : *found;
}

std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::uint64_t count_of(const nlohmann::json& value) {
    return whole_number(value).value_or(0);
}

Repo read_repo(const nlohmann::json& v) {
    Repo repo;
    repo.owner = text_of(member(member(v, "owner"), "login"));
    repo.name = text_of(member(v, "name"));
    if (const nlohmann::json& branch = member(v, "default_branch"); branch.is_string())
        repo.default_branch = branch.get<std::string>();
    repo.is_private = flag_of(member(v, "private"));
    repo.html_url = text_of(member(v, "html_url"));
    return repo;
}

Issue read_issue(const nlohmann::json& v) {
    Issue issue;
    issue.number = count_of(member(v, "number"));
    issue.title = text_of(member(v, "title"));
    issue.state = text_of(member(v, "state"));
    issue.author = text_of(member(member(v, "user"), "login"));
    issue.labels = read_labels(member(v, "labels"));
    issue.comments = static_cast<std::uint32_t>(count_of(member(v, "comments")) & 0xFFFFFFFFu);
    issue.updated_at = text_of(member(v, "updated_at"));
    issue.html_url = text_of(member(v, "html_url"));
    return issue;
}

PullRequest read_pull_request(const nlohmann::json& v) {
    PullRequest pull;
    pull.number = count_of(member(v, "number"));
    pull.title = text_of(member(v, "title"));
    pull.state = member(v, "merged_at").is_string() ? "merged" : text_of(member(v, "state"));
    pull.draft = flag_of(member(v, "draft"));
    pull.author = text_of(member(member(v, "user"), "login"));
    pull.head = text_of(member(member(v, "head"), "ref"));
    pull.base = text_of(member(member(v, "base"), "ref"));
    pull.html_url = text_of(member(v, "html_url"));
    pull.updated_at = text_of(member(v, "updated_at"));
    return pull;
}

void write_repo_json(const Repo& repo, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "owner", repo.owner);
    json::write_str_field(obj, "name", repo.name);
    json::write_str_field(obj, "default_branch", repo.default_branch);
    json::write_bool_field(obj, "private", repo.is_private);
    json::write_str_field(obj, "html_url", repo.html_url);
    obj.close();
}

void write_issue_json(const Issue& issue, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_u64_field(obj, "number", issue.number);
    json::write_str_field(obj, "title", issue.title);
    json::write_str_field(obj, "state", issue.state);
    json::write_str_field(obj, "author", issue.author);
    json::write_str_list_field(obj, "labels", issue.labels);
    json::write_u32_field(obj, "comments", issue.comments);
    json::write_str_field(obj, "updated_at", issue.updated_at);
    json::write_str_field(obj, "html_url", issue.html_url);
    obj.close();
}

std::string_view check_state_word(CheckSummaryState state) {
    switch (state) {
        case CheckSummaryState::none:
            return "none";
        case CheckSummaryState::pending:
            return "pending";
        case CheckSummaryState::success:
            return "success";
        case CheckSummaryState::failure:
            return "failure";
    }
    return "none";
}

void write_check_summary_json(const CheckSummary& checks, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "state", check_state_word(checks.state));
    json::write_u32_field(obj, "passed", checks.passed);
    json::write_u32_field(obj, "failed", checks.failed);
    json::write_u32_field(obj, "pending", checks.pending);
    obj.close();
}

void write_pull_request_json(const PullRequest& pull, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_u64_field(obj, "number", pull.number);
    json::write_str_field(obj, "title", pull.title);
    json::write_str_field(obj, "state", pull.state);
    json::write_bool_field(obj, "draft", pull.draft);
    json::write_str_field(obj, "author", pull.author);
    json::write_str_field(obj, "head", pull.head);
    json::write_str_field(obj, "base", pull.base);
    json::write_str_field(obj, "html_url", pull.html_url);
    json::write_str_field(obj, "updated_at", pull.updated_at);
    if (pull.checks)
        write_check_summary_json(*pull.checks, obj.key("checks"));
    else
        json::write_null_field(obj, "checks");
    obj.close();
}

}  // namespace praxle::github
