#include "praxle/github/records.hpp"

#include <gtest/gtest.h>

namespace praxle::github {
namespace {

using nlohmann::json;

template <typename T, typename W>
std::string written(const T& record, W write) {
    std::string out;
    write(record, out);
    return out;
}

TEST(GithubRecordsTest, RecordsKeepTheirKeyOrderAndDefaults) {
    EXPECT_EQ(written(read_repo(json()), write_repo_json),
              R"({"owner":"","name":"","default_branch":"main","private":false,"html_url":""})");
    EXPECT_EQ(
        written(
            read_repo(json::parse(
                R"({"owner":{"login":"octo"},"name":"app","default_branch":"dev","private":true,"html_url":"https://github.com/octo/app"})")),
            write_repo_json),
        R"({"owner":"octo","name":"app","default_branch":"dev","private":true,"html_url":"https://github.com/octo/app"})");
    EXPECT_EQ(read_repo(json::parse(R"({"owner":null})")).owner, "");

    EXPECT_EQ(
        written(
            read_issue(json::parse(
                R"({"number":7,"title":"T","state":"open","user":{"login":"u"},"labels":[{"name":"bug","color":"f00"},{"name":"ui"}],"comments":3,"updated_at":"2024-01-01T00:00:00Z","html_url":"h"})")),
            write_issue_json),
        R"({"number":7,"title":"T","state":"open","author":"u","labels":["bug","ui"],"comments":3,"updated_at":"2024-01-01T00:00:00Z","html_url":"h"})");

    EXPECT_EQ(
        written(
            read_pull_request(json::parse(
                R"({"number":3,"title":"P","state":"closed","merged_at":"2024-01-02T00:00:00Z","user":{"login":"a"},"head":{"ref":"f","sha":"abc"},"base":{"ref":"main"},"html_url":"h","updated_at":"u"})")),
            write_pull_request_json),
        R"({"number":3,"title":"P","state":"merged","draft":false,"author":"a","head":"f","base":"main","html_url":"h","updated_at":"u","checks":null})");
    PullRequest with_checks;
    with_checks.checks = CheckSummary{CheckSummaryState::pending, 3, 0, 1};
    EXPECT_NE(written(with_checks, write_pull_request_json)
                  .find(R"("checks":{"state":"pending","passed":3,"failed":0,"pending":1})"),
              std::string::npos);
}

TEST(GithubRecordsTest, LenientReadingEdges) {
    struct Case {
        const char* name;
        const char* value;
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases = {
        {"merged_at null", R"({"state":"closed","merged_at":null})",
         [](const json& v) { EXPECT_EQ(read_pull_request(v).state, "closed"); }},
        {"draft missing, head null", R"({"state":"open","head":null})",
         [](const json& v) {
             EXPECT_FALSE(read_pull_request(v).draft);
             EXPECT_EQ(read_pull_request(v).head, "");
         }},
        {"label without name", R"({"labels":[{"name":"bug"},{"color":"x"}]})",
         [](const json& v) { EXPECT_TRUE(read_issue(v).labels.empty()); }},
        {"labels not array", R"({"labels":"bug"})",
         [](const json& v) { EXPECT_TRUE(read_issue(v).labels.empty()); }},
        {"number as text, comments -1", R"({"number":"12","comments":-1})",
         [](const json& v) {
             EXPECT_EQ(read_issue(v).number, 0u);
             EXPECT_EQ(read_issue(v).comments, 0u);
         }},
        {"comments past 32 bits", R"({"comments":4294967298})",
         [](const json& v) { EXPECT_EQ(read_issue(v).comments, 2u); }},
        {"not an object", R"([1,2])", [](const json& v) { EXPECT_EQ(read_repo(v), Repo{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(json::parse(c.value));
    }
}

}  // namespace
}  // namespace praxle::github
