#include "praxle/github/pulls.hpp"

#include <gtest/gtest.h>

#include "praxle/test_support/fake_github_api.hpp"

namespace praxle::github {
namespace {

using nlohmann::json;
using test_support::FakeGithubApi;

json run(const char* status, json conclusion) {
    return {{"status", status}, {"conclusion", conclusion}};
}

TEST(GithubPullsTest, CountsChecks) {
    struct Case {
        const char* name;
        std::vector<json> runs;
        std::vector<json> statuses;
        bool more;
        CheckSummary summary;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}, false, {CheckSummaryState::none, 0, 0, 0}},
        {"neutral and skipped pass",
         {run("completed", "success"), run("completed", "skipped"), run("completed", "neutral"),
          run("in_progress", nullptr)},
         {},
         false,
         {CheckSummaryState::pending, 3, 0, 1}},
        {"null conclusion fails",
         {run("completed", nullptr), run("queued", nullptr)},
         {},
         false,
         {CheckSummaryState::failure, 0, 1, 1}},
        {"cancelled fails",
         {run("completed", "cancelled"), run("completed", "timed_out")},
         {},
         false,
         {CheckSummaryState::failure, 0, 2, 0}},
        {"statuses",
         {},
         {{{"state", "success"}}, {{"state", "pending"}}, {{"state", "error"}}, json(3)},
         false,
         {CheckSummaryState::failure, 1, 2, 1}},
        {"an unread page makes pending",
         {run("completed", "success")},
         {},
         true,
         {CheckSummaryState::pending, 1, 0, 0}},
        {"all passed",
         {run("completed", "success")},
         {{{"state", "success"}}},
         false,
         {CheckSummaryState::success, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListAnswer runs{{json{{"check_runs", c.runs}}}, c.more};
        ListAnswer statuses{{json{{"statuses", c.statuses}}, json("not an object")}, false};
        EXPECT_EQ(count_checks(runs, statuses), c.summary);
    }
}

json pull(int number, const char* state, const char* sha, bool merged = false) {
    json p{{"number", number},
           {"title", "p" + std::to_string(number)},
           {"state", state},
           {"user", {{"login", "a"}}},
           {"head", {{"ref", "f"}, {"sha", sha}}},
           {"base", {{"ref", "main"}}},
           {"merged_at", merged ? json("2024-01-01T00:00:00Z") : json()}};
    return p;
}

TEST(GithubPullsTest, ListsWithChecksOfOpenOnes) {
    FakeGithubApi api;
    std::vector<json> pulls{pull(1, "open", "s1"), pull(2, "closed", "s2", true),
                            pull(3, "open", "s3"), pull(4, "open", "s4")};
    for (int i = 5; i <= 25; ++i)
        pulls.push_back(pull(i, "closed", "x"));
    api.set_pulls("octo", "app", pulls);
    std::vector<json> many(600, run("completed", "success"));
    api.set_checks("octo", "app", "s1", many, {});
    api.fail("/repos/octo/app/commits/s3/check-runs", 403,
             {{"message", "Resource not accessible"}});
    api.set_checks("octo", "app", "s4", {}, {});
    GitHubClient client = new_github_client("ghp_fake_token", api.base());
    auto list = fetch_pulls(client, "octo", "app");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 20u);
    EXPECT_EQ(list->at(0).checks, (CheckSummary{CheckSummaryState::pending, 500, 0, 0}));
    EXPECT_EQ(list->at(1).state, "merged");
    EXPECT_EQ(list->at(1).checks, std::nullopt);
    EXPECT_EQ(list->at(2).checks, std::nullopt);
    EXPECT_EQ(list->at(3).checks, (CheckSummary{CheckSummaryState::none, 0, 0, 0}));
    EXPECT_EQ(api.server().count("/repos/octo/app/commits/s2/check-runs"), 0u);
    EXPECT_EQ(api.server().count("/repos/octo/app/commits/s3/status"), 0u);
    EXPECT_EQ(api.server().requests_to("/repos/octo/app/pulls").at(0).query,
              "state=all&sort=updated&direction=desc&per_page=20");
}

TEST(GithubPullsTest, AListThatIsNotAnArrayIsEmpty) {
    FakeGithubApi api;
    api.fail("/repos/octo/app/pulls", 200, {{"message", "odd"}});
    GitHubClient client = new_github_client("ghp_fake_token", api.base());
    auto list = fetch_pulls(client, "octo", "app");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(GithubPullsTest, ForkRootsAndHeads) {
    FakeGithubApi api;
    api.add_repo({{"owner", {{"login", "me"}}},
                  {"name", "app"},
                  {"full_name", "me/app"},
                  {"source", {{"full_name", "Octo/App"}}}});
    api.add_repo({{"owner", {{"login", "octo"}}}, {"name", "app"}, {"full_name", "octo/app"}});
    api.add_repo({{"owner", {{"login", "x"}}}, {"name", "y"}});
    GitHubClient client = new_github_client("ghp_fake_token", api.base());
    EXPECT_EQ(fork_network_root(client, "me", "app").value(), "octo/app");
    EXPECT_EQ(fork_network_root(client, "octo", "app").value(), "octo/app");
    auto nameless = fork_network_root(client, "x", "y");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(fmt_github_error(nameless.error()),
              "unexpected response from GitHub: no repository name");

    EXPECT_EQ(pull_head({"octo", "app"}, {"OCTO", "App"}, "f"), (PullHead{"f", std::nullopt}));
    EXPECT_EQ(pull_head({"octo", "app"}, {"me", "app"}, "f"), (PullHead{"me:f", std::nullopt}));
    EXPECT_EQ(pull_head({"org", "app"}, {"org", "app-experiments"}, "f"),
              (PullHead{"org:f", "app-experiments"}));
}

TEST(GithubPullsTest, PushAddressesAgree) {
    EXPECT_TRUE(push_urls_agree("https://github.com/octo/app.git",
                                {"https://github.com/octo/app.git", "git@github.com:Octo/App"}));
    EXPECT_FALSE(push_urls_agree(
        "https://github.com/octo/app.git",
        {"https://github.com/octo/app.git", "https://elsewhere.example/mirror/app.git"}));
    EXPECT_TRUE(push_urls_agree("/srv/app.git", {"/srv/app.git", "/srv/app.git"}));
    EXPECT_FALSE(push_urls_agree("/srv/app.git", {"/srv/app.git", "/srv/App.git"}));
}

TEST(GithubPullsTest, BodyKeysInByteOrder) {
    EXPECT_EQ(
        pull_request_body({" T ", "", "main", true, {"me:f", "app"}}),
        R"({"base":"main","body":"","draft":true,"head":"me:f","head_repo":"app","title":" T "})");
    EXPECT_EQ(pull_request_body({"T", "b", "main", false, {"f", std::nullopt}}),
              R"({"base":"main","body":"b","draft":false,"head":"f","title":"T"})");
}

}  // namespace
}  // namespace praxle::github
