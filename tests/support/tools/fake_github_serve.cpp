// The fake GitHub REST API as a program of its own, for tests that drive the real window from
// another process. It prints "port N" as its first line, serves on 127.0.0.1 until its standard
// input closes, and takes its data over HTTP on the same port (every member optional):
//
//   POST /control/setup  {"token": "ghp_…", "login": "octocat",
//                         "repos": [repository objects, served at /repos/o/n],
//                         "user_repos": [repository objects of /user/repos],
//                         "issue_lists": [{"owner", "name", "items": [issues and pull requests]}],
//                         "issues": [{"owner", "name", "issue": {…}, "comments": [{…}]}],
//                         "pulls": [{"owner", "name", "items": [pull requests]}],
//                         "checks": [{"owner", "name", "sha", "check_runs": [], "statuses": []}],
//                         "pull_answers": [{"owner", "name", "status": 201, "body": {…}}]}
//   GET  /control/requests  the requests so far: [{"method", "path", "query", "body"}]
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_github_api.hpp"

namespace {

using nlohmann::json;
using praxle::test_support::FakeGithubApi;
using praxle::test_support::RecordedRequest;
using praxle::test_support::Reply;

std::vector<json> items(const json& value, const char* key) {
    std::vector<json> out;
    if (value.contains(key) && value[key].is_array())
        out.assign(value[key].begin(), value[key].end());
    return out;
}

void setup(FakeGithubApi& api, const json& data) {
    if (data.contains("token") && data["token"].is_string())
        api.set_token(data["token"].get<std::string>());
    if (data.contains("login") && data["login"].is_string())
        api.set_login(data["login"].get<std::string>());
    for (const json& repo : items(data, "repos"))
        api.add_repo(repo);
    if (data.contains("user_repos"))
        api.set_user_repos(items(data, "user_repos"));
    for (const json& list : items(data, "issue_lists"))
        api.set_issue_list(list.value("owner", ""), list.value("name", ""), items(list, "items"));
    for (const json& issue : items(data, "issues"))
        api.add_issue(issue.value("owner", ""), issue.value("name", ""), issue["issue"],
                      items(issue, "comments"));
    for (const json& list : items(data, "pulls"))
        api.set_pulls(list.value("owner", ""), list.value("name", ""), items(list, "items"));
    for (const json& c : items(data, "checks"))
        api.set_checks(c.value("owner", ""), c.value("name", ""), c.value("sha", ""),
                       items(c, "check_runs"), items(c, "statuses"));
    for (const json& answer : items(data, "pull_answers"))
        api.set_pull_answer(answer.value("owner", ""), answer.value("name", ""),
                            answer.value("status", 201), answer.value("body", json::object()));
}

}  // namespace

int main() {
    FakeGithubApi api;
    api.server().on("POST", "/control/setup", [&api](const RecordedRequest& request) {
        json data = json::parse(request.body, nullptr, false);
        if (!data.is_object())
            return Reply::json(R"({"error":"setup must be an object"})", 400);
        setup(api, data);
        return Reply::json("{}");
    });
    api.server().on("GET", "/control/requests", [&api](const RecordedRequest&) {
        json out = json::array();
        for (const RecordedRequest& r : api.requests()) {
            if (r.path.starts_with("/control/"))
                continue;
            out.push_back(
                {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
        }
        return Reply::json_value(out);
    });
    std::cout << "port " << api.server().port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
