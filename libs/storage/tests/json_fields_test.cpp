#include "praxle/storage/json_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "praxle/test_support/json_members.hpp"

namespace praxle::storage {
namespace {

using json::ObjectWriter;
using test_support::as_first_and_later;

TEST(JsonFieldsTest, MemberWritersPutACommaOnlyAfterAnEarlierMember) {
    const struct {
        std::function<void(ObjectWriter&)> write;
        std::string member;
    } cases[] = {
        {[](ObjectWriter& o) { write_job_type_field(o, std::nullopt); }, R"("job_type":null)"},
        {[](ObjectWriter& o) { write_job_type_field(o, JobType::ReviewDiff); },
         R"("job_type":"review_diff")"},
        {[](ObjectWriter& o) { write_remote_port_field(o, 65535); }, R"("remote_port":65535)"},
        {[](ObjectWriter& o) { write_github_auth_field(o, "source", GithubAuth::GhCli); },
         R"("source":"gh_cli")"},
    };
    for (const auto& c : cases) {
        const auto [first, later] = as_first_and_later(c.write);
        EXPECT_EQ(first, "{" + c.member + "}");
        EXPECT_EQ(later, R"({"id":"x",)" + c.member + "}");
    }
}

TEST(JsonFieldsTest, EnumerationMembersWriteTheirWordsByNumber) {
    auto member = [](const std::function<void(ObjectWriter&)>& write) {
        return as_first_and_later(write).second;
    };
    const std::string jobs[] = {"summarize_file",       "find_usages", "write_docstrings",
                                "draft_commit_message", "review_diff", "write_unit_test",
                                "mechanical_edit",      "code_task"};
    for (int i = 0; i < 8; ++i) {
        std::string bare;
        write_job_type(JobType(i), bare);
        EXPECT_EQ(bare, "\"" + jobs[i] + "\"");
    }
    const std::string github[] = {"none", "gh_cli", "token"};
    const std::string delegation[] = {"light", "balanced", "heavy"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            member([&](ObjectWriter& o) { write_github_auth_field(o, "github", GithubAuth(i)); }),
            R"({"id":"x","github":")" + github[i] + "\"}");
        EXPECT_EQ(
            member([&](ObjectWriter& o) { write_team_delegation_field(o, TeamDelegation(i)); }),
            R"({"id":"x","team_delegation":")" + delegation[i] + "\"}");
    }
}

TEST(JsonFieldsTest, FileDiffsStandAloneAndAfterTheTag) {
    std::string alone;
    ObjectWriter preview_patch(alone);
    write_file_diffs(preview_patch, {});
    EXPECT_TRUE(preview_patch.has_member());
    json::write_bool_field(preview_patch, "next", true);
    preview_patch.close();
    EXPECT_EQ(alone, R"({"files":[],"next":true})");

    const std::vector<FileDiff> files{
        {"src/a.rs", true, "@@ -0,0 +1 @@\n+x\n", 0, UINT32_MAX, false},
        {"b \"q\"\\é.txt", false, "\t\x01", 7, 1, true},
    };
    std::string patch;
    ObjectWriter obj(patch);
    json::write_str_field(obj, "kind", "patch");
    write_file_diffs(obj, files);
    obj.close();
    EXPECT_EQ(patch,
              R"({"kind":"patch","files":[)"
              R"({"path":"src/a.rs","is_new":true,"diff":"@@ -0,0 +1 @@\n+x\n","additions":0,)"
              R"("deletions":4294967295,"read_only":false},)"
              R"({"path":"b \"q\"\\é.txt","is_new":false,"diff":"\t\u0001","additions":7,)"
              R"("deletions":1,"read_only":true}]})");
    const auto back = nlohmann::json::parse(patch);
    EXPECT_EQ(back["files"][1]["path"], files[1].path);
    EXPECT_EQ(back["files"][1]["diff"], files[1].diff);
}

}  // namespace
}  // namespace praxle::storage
