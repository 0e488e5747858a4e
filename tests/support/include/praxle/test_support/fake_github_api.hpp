#pragma once
// A loopback fake of the GitHub REST API over FakeHttpServer (keep-alive by default): the signed-in
// user, repositories, issues with their comments, pull requests and the check runs and statuses
// of commits, in GitHub's shapes, with Link paging (per_page and page), an expected token (any
// other answers 401 with GitHub's body), answers overridden per path, an optional delay per
// request, and the server's request log with headers.
//
// Objects are stored as given: tests write the members GitHub sends (issues with `pull_request`,
// label objects, `merged_at`, `head.sha`, `source.full_name`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_http_server.hpp"

namespace praxle::test_support {

class FakeGithubApi {
  public:
    explicit FakeGithubApi(BindAddress bind = BindAddress{.keep_alive = true});
    // Stops the server before the state its handlers read goes.
    ~FakeGithubApi();
    FakeGithubApi(const FakeGithubApi&) = delete;
    FakeGithubApi& operator=(const FakeGithubApi&) = delete;

    // The base address clients are given ("http://127.0.0.1:port").
    std::string base() const { return server_.url(); }
    FakeHttpServer& server() { return server_; }

    void set_token(std::string token);
    void set_login(std::string login);
    // Added to every answer before it is sent.
    void set_delay(std::chrono::milliseconds delay);

    // A repository object ({"name", "owner":{"login"}, "full_name", …}), served at /repos/o/n.
    void add_repo(const nlohmann::json& repo);
    // The list of /user/repos.
    void set_user_repos(std::vector<nlohmann::json> repos);
    // The list of /repos/o/n/issues (issues and pull requests mixed, as GitHub lists them).
    void set_issue_list(std::string_view owner, std::string_view name,
                        std::vector<nlohmann::json> items);
    // One issue at /repos/o/n/issues/N and its comments at …/comments.
    void add_issue(std::string_view owner, std::string_view name, const nlohmann::json& issue,
                   std::vector<nlohmann::json> comments);
    void set_pulls(std::string_view owner, std::string_view name,
                   std::vector<nlohmann::json> pulls);
    void set_checks(std::string_view owner, std::string_view name, std::string_view sha,
                    std::vector<nlohmann::json> check_runs, std::vector<nlohmann::json> statuses);
    // Every GET of `path` (without query) gets this answer instead.
    void fail(std::string path, int status, nlohmann::json body,
              std::vector<std::pair<std::string, std::string>> headers = {});
    // The answer to POST /repos/o/n/pulls: created with this number, or (status not 201) refused.
    void set_pull_answer(std::string_view owner, std::string_view name, int status,
                         nlohmann::json body);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }

  private:
    Reply page_of(const RecordedRequest& request, const std::vector<nlohmann::json>& items,
                  const std::function<nlohmann::json(std::vector<nlohmann::json>)>& wrap);
    Reply respond(const RecordedRequest& request, Reply reply);
    bool authorised(const RecordedRequest& request) const;
    void serve(std::string method, std::string path,
               std::function<Reply(const RecordedRequest&)> answer);

    FakeHttpServer server_;
    mutable std::mutex mutex_;
    std::string token_ = "ghp_fake_token";
    std::string login_ = "octocat";
    std::chrono::milliseconds delay_{0};
    std::map<std::string, nlohmann::json> objects_;
    std::map<std::string, std::vector<nlohmann::json>> lists_;
    std::map<std::string, Reply> failures_;
};

}  // namespace praxle::test_support
