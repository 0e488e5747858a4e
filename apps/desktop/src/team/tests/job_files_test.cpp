// What a job's files look like to the steps around its worker: the re-check of a stored
// delegation's inputs before a rework, and the snapshot a direct job takes before its worker's
// first turn. Real files in a workspace folder, the real tool planner.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/workspace/listing.hpp"
#include "reply/tool_calls.hpp"
#include "team/direct_files.hpp"
#include "team/job_ops.hpp"
#include "team/job_recheck.hpp"
#include "team/tests/team_job_fixture.hpp"

namespace praxle::desktop {
namespace {

using Json = nlohmann::ordered_json;

class JobFiles : public testing::TeamJobFixture {
  protected:
    JobFiles() {
        write_file("src/a.js", "let a = 1;\n");
        write_file("src/b.js", "let b = 2;\n");
        write_file("tests/a_test.js", "test(1);\n");
        write_file("caf\xC3\xA9.js", "x\n");
        auto built = worker_tool_context(state(), workspace);
        EXPECT_TRUE(built);
        context = built ? *built : agent::ToolContext{};
        context.leads_team = true;
    }

    std::string hash(const std::string& path) {
        auto found = workspace::current_file_hash(root(), path);
        EXPECT_TRUE(found && *found) << path;
        return found && *found ? **found : "";
    }

    Expected<RecheckedJob, agent::ToolError> recheck(const std::string& arguments,
                                                     const std::string& result) {
        return recheck_job_inputs(*planner, context, Access::Agent, arguments, result);
    }

    std::shared_ptr<agent::ToolPlanner> planner = agent_tools_planner(nullptr);
    agent::ToolContext context;
};

TEST_F(JobFiles, RecheckComparesTheHashesTheResultRecorded) {
    const std::string edit =
        R"({"job_type":"mechanical_edit","instructions":"Rename","inputs":{"files":["src/a.js","src/b.js"]}})";
    const std::string unit_test =
        R"({"job_type":"write_unit_test","instructions":"Test a","inputs":{"files":["src/a.js"],"owned_files":["tests/a_test.js"]}})";
    const std::string a = hash("src/a.js");
    const std::string b = hash("src/b.js");
    const std::string t = hash("tests/a_test.js");
    auto replacement = [](const std::string& path, const std::string& file_hash) {
        return Json{{"path", path}, {"old_text", "a"}, {"new_text", "c"}, {"file_hash", file_hash}};
    };
    const struct {
        std::string arguments;
        std::string result;
        bool changed;
    } cases[] = {
        // The worker's own record of the test file, equal to the disk.
        {unit_test, Json{{"path", "tests/a_test.js"}, {"content", "x"}, {"file_hash", t}}.dump(),
         false},
        {unit_test, Json{{"path", "tests/a_test.js"}, {"content", "x"}}.dump(), true},
        {unit_test, Json{{"path", "tests/new_test.js"}, {"content", "x"}}.dump(), false},
        {unit_test, Json{{"path", "tests/new_test.js"}, {"file_hash", "h"}}.dump(), true},
        // The second replacement's file changed since.
        {edit,
         Json{{"replacements", {replacement("src/a.js", a), replacement("src/b.js", "old")}}}
             .dump(),
         true},
        {edit,
         Json{{"replacements", {replacement("src/a.js", a), replacement("src/b.js", b)}}}.dump(),
         false},
        // Backslashes and decomposed Unicode name the same input.
        {edit, Json{{"replacements", {replacement("src\\a.js", a)}}}.dump(), false},
        {R"({"job_type":"mechanical_edit","instructions":"R","inputs":{"files":["café.js"]}})",
         Json{{"replacements", {replacement("cafe\xCC\x81.js", hash("caf\xC3\xA9.js"))}}}.dump(),
         false},
        // A code task's file that was deleted since.
        {R"({"job_type":"code_task","instructions":"Do","inputs":{"files":["src/a.js"],"owned_files":["src/gone.js"]}})",
         Json{{"replacements", Json::array()},
              {"files", {{{"path", "src/gone.js"}, {"content", "y"}, {"file_hash", "h"}}}},
              {"notes", ""}}
             .dump(),
         true},
        // Nothing to compare.
        {edit, "not json", false},
        {edit, "[1, 2]", false},
        {edit, "", false},
        {edit, R"({"replacements": "none", "files": [3, {"path": 4}]})", false},
    };
    for (const auto& c : cases) {
        auto result = recheck(c.arguments, c.result);
        ASSERT_TRUE(result) << c.result << ": " << result.error().message;
        EXPECT_EQ(result->files_changed, c.changed) << c.result;
    }
    auto planned = recheck(unit_test, "");
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->job.job_type, JobType::WriteUnitTest);
    EXPECT_EQ(planned->job.owned_files, std::vector<std::string>{"tests/a_test.js"});
}

TEST_F(JobFiles, ARecheckThePlannerRefusesComesBackUnchanged) {
    const std::string arguments = R"({"job_type":"summarize_file","inputs":{"files":["nope.js"]}})";
    auto direct =
        planner->plan_tool_call(context, "team_delegate", arguments, Access::Agent, Approval::Auto);
    ASSERT_FALSE(direct);
    auto result = recheck(arguments, "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), direct.error());
}

TEST_F(JobFiles, DirectSetupSeedsTheRecordAndSnapshotsTheOwnedFiles) {
    // Delegated when src/a.js read differently from the disk now.
    std::vector<agent::JobFile> inputs = {
        {"src/b.js", "let b = 2;\n", hash("src/b.js"), std::nullopt},
        {"src/a.js", "let a = 0;\n", "hash-at-delegation", std::nullopt},
    };
    auto setup = prepare_direct_files(context, {"src\\a.js", "src/new.js"}, inputs);
    ASSERT_TRUE(setup) << setup.error().message;
    EXPECT_EQ(setup->snapshots, (std::vector<FileSnapshot>{{"src\\a.js", "let a = 1;\n"},
                                                           {"src/new.js", std::nullopt}}));
    EXPECT_EQ(setup->read_record->read_hash("src/a.js"),
              std::optional<std::optional<std::string>>("hash-at-delegation"));
    EXPECT_EQ(setup->read_record->read_hash("src/new.js"),
              std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
    EXPECT_EQ(setup->read_record->read_hash("src/b.js"), std::nullopt);
    EXPECT_EQ(setup->read_record->job_files().at("src/a.js"), "src\\a.js");
    EXPECT_EQ(setup->tool_context->worker_job, setup->read_record);
    EXPECT_EQ(setup->tool_context->root, context.root);
}

TEST_F(JobFiles, DirectSetupFailsWholeOnAFileItMayNotRead) {
    write_file(".env", "TOKEN=1\n");
    auto secret = prepare_direct_files(context, {"src/a.js", ".env"}, {});
    ASSERT_FALSE(secret);
    // Refused already when its state is read: the workspace's words.
    EXPECT_EQ(secret.error(), (agent::ToolError{agent::ToolErrorKind::Failed,
                                                "protected: .env: may contain secrets"}));
    auto outside = prepare_direct_files(context, {"../outside.js"}, {});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, agent::ToolErrorKind::Failed);
    EXPECT_FALSE(outside.error().message.empty());
}

}  // namespace
}  // namespace praxle::desktop
