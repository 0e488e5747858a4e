// The report commands against a real crash folder. The folder is process-wide and set once, so
// every case works in the one folder and cleans it first.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/crash_reports.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ReportCommandsTest : public ::testing::Test {
  protected:
    static const fs::path& folder() {
        static test_support::TempDir dir;
        static bool set = [] {
            set_crash_dir(dir.path());
            return true;
        }();
        (void)set;
        return dir.path();
    }
    void SetUp() override {
        for (const auto& entry : fs::directory_iterator(folder()))
            fs::remove_all(entry.path());
    }
    nlohmann::json ok(testing::Answer answer) {
        EXPECT_TRUE(answer.ok) << answer.json;
        return nlohmann::json::parse(answer.json, nullptr, false);
    }
    testing::CommandFixture fixture_;
};

TEST_F(ReportCommandsTest, APageErrorIsWrittenListedMarkedAndDeleted) {
    nlohmann::json report =
        ok(fixture_.call("report_ui_error", R"({"message":"boom","detail":"at x\nat y"})"));
    EXPECT_EQ(report["kind"], "ui");
    EXPECT_EQ(report["seen"], false);
    EXPECT_THAT(report["text"].get<std::string>(), HasSubstr("\n\nError: boom\n\nat x\nat y\n"));
    std::string name = report["name"];
    EXPECT_TRUE(name.ends_with("-ui.log"));

    nlohmann::json listed = ok(fixture_.call("list_crash_reports"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], report);

    EXPECT_EQ(ok(fixture_.call("mark_crash_report_seen", nlohmann::json{{"name", name}}.dump())),
              nullptr);
    listed = ok(fixture_.call("list_crash_reports"));
    EXPECT_EQ(listed[0]["seen"], true);
    EXPECT_EQ(listed[0]["created_at"], report["created_at"]);
    std::string seen = listed[0]["name"];
    // Marking a seen name again touches nothing, even when no such file exists.
    EXPECT_EQ(ok(fixture_.call("mark_crash_report_seen", R"({"name":"x.seen.log"})")), nullptr);
    testing::Answer missing = fixture_.call("mark_crash_report_seen", R"({"name":"missing.log"})");
    EXPECT_THAT(
        missing.json,
        HasSubstr(R"x("code":"internal","message":"No such file or directory (os error 2)")x"));

    EXPECT_EQ(ok(fixture_.call("delete_crash_report", nlohmann::json{{"name", seen}}.dump())),
              nlohmann::json::array());
    EXPECT_EQ(ok(fixture_.call("delete_crash_report", R"({"name":"gone.log"})")),
              nlohmann::json::array());
}

TEST_F(ReportCommandsTest, NamesOutsideTheFolderAreRefused) {
    test_support::write_file(folder().parent_path() / "outside.log", "keep");
    for (const char* name : {"../outside.log", "a/b.log", "a\\b.log", "a:b.log", "x.txt"}) {
        for (const char* command : {"delete_crash_report", "mark_crash_report_seen"}) {
            testing::Answer answer = fixture_.call(command, nlohmann::json{{"name", name}}.dump());
            EXPECT_EQ(answer.json, R"({"code":"invalid_input","message":"not a crash report"})")
                << name;
        }
    }
    EXPECT_TRUE(fs::exists(folder().parent_path() / "outside.log"));
    fs::remove(folder().parent_path() / "outside.log");
}

TEST_F(ReportCommandsTest, ClearingDeletesEveryLogFileAndRevealingGoesToTheShell) {
    test_support::write_file(folder() / "notes.log", "no hyphen: never listed");
    test_support::write_file(folder() / "2025-01-01T00-00-00.000Z-hang.log", "x");
    test_support::write_file(folder() / "keep.txt", "x");
    EXPECT_EQ(ok(fixture_.call("list_crash_reports")).size(), 1u);
    EXPECT_EQ(ok(fixture_.call("clear_crash_reports")), nlohmann::json::array());
    EXPECT_FALSE(fs::exists(folder() / "notes.log"));
    EXPECT_TRUE(fs::exists(folder() / "keep.txt"));

    EXPECT_EQ(ok(fixture_.call("reveal_crash_logs")), nullptr);
    EXPECT_THAT(fixture_.shell.requests(), ::testing::Contains("reveal " + folder().string()));
    fixture_.shell.failing.push_back("reveal " + folder().string());
    EXPECT_EQ(fixture_.call("reveal_crash_logs").json,
              R"({"code":"internal","message":"refused"})");
}

TEST_F(ReportCommandsTest, AReportThatCannotBeListedIsStillWritten) {
    // Twenty names that sort after any report written now.
    for (int i = 0; i < 20; ++i) {
        test_support::write_file(
            folder() / ("9999-01-01T00-00-" + std::to_string(10 + i) + ".000Z-ui.log"), "x");
    }
    testing::Answer answer = fixture_.call("report_ui_error", R"({"message":"m","detail":"d"})");
    EXPECT_EQ(answer.json, R"({"code":"internal","message":"could not read the report back"})");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 21);
}

}  // namespace
}  // namespace praxle::desktop
