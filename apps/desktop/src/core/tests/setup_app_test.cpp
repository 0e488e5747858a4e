// Start-up changes the process for good (the crash folder, the panic hook, the watchdog thread), so
// it runs in a forked child; the parent never sets the crash folder, which the report commands'
// "not set up" answers need.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/startup.hpp"
#include "core/state.hpp"
#include "diagnostics/crash_reports.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/git/run.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "remote/remote.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;

// In the child: a failed check ends it with a message the parent sees.
#define CHILD_CHECK(cond)                                      \
    do {                                                       \
        if (!(cond)) {                                         \
            std::fprintf(stderr, "check failed: %s\n", #cond); \
            std::fflush(stderr);                               \
            ::_exit(1);                                        \
        }                                                      \
    } while (0)

void first_start_then_a_second_copy(const fs::path& xdg) {
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    testing::FakeShell shell;
    Executor executor;
    App app(shell, shell, executor);
    register_commands(app);
    setup_app(app);

    fs::path data = xdg / "com.praxle.desktop";
    struct stat st {};
    CHILD_CHECK(::stat(data.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700);
    CHILD_CHECK(fs::is_directory(data / "crash-logs"));
    CHILD_CHECK(fs::exists(data / "praxle.lock") && fs::file_size(data / "praxle.lock") == 0);
    CHILD_CHECK(app.started());
    auto state = app.state<AppState>();
    CHILD_CHECK(state && state->db.lock().schema_version() == 32);
    CHILD_CHECK(app.state<Remote>() && app.state<Remote>()->status() == RemoteStatus{});
    CHILD_CHECK(crash_dir() && *crash_dir() == data / "crash-logs");
    CHILD_CHECK(shell.requests().empty());

    testing::FakeShell second_shell;
    App second(second_shell, second_shell, executor);
    setup_app(second);
    auto requests = second_shell.requests();
    CHILD_CHECK(requests.size() == 4);
    CHILD_CHECK(
        requests[2] ==
        "message Praxle: Praxle is already running. Another copy is using its data folder, " +
            data.string() + ".");
    CHILD_CHECK(requests[3] == "exit 0");
    CHILD_CHECK(!second.started());
    std::fprintf(stderr, "start-up ok\n");
    std::fflush(stderr);
    ::_exit(0);
}

TEST(SetupApp, FirstStartPreparesEverythingAndASecondCopyStops) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test_support::TempDir xdg;
    EXPECT_EXIT(first_start_then_a_second_copy(xdg / "share"), ::testing::ExitedWithCode(0),
                "start-up ok");
}

void start_then_run_git(const fs::path& base) {
    ::setenv("XDG_DATA_HOME", (base / "share").c_str(), 1);
    ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
    fs::create_directories(base / "tmp");
    test_support::IsolatedGitConfig config(base);
    testing::FakeShell shell;
    Executor executor;
    App app(shell, shell, executor);
    register_commands(app);
    setup_app(app);
    CHILD_CHECK(app.started());
    CHILD_CHECK(git::run_git_plain(base, {"--version"}).has_value());

    int generated = 0;
    for (const auto& entry : fs::directory_iterator(base / "share/com.praxle.desktop")) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("attributes-")) {
            CHILD_CHECK(name.size() == 11 + 16);
            CHILD_CHECK(name.find_first_not_of("0123456789abcdef", 11) == std::string::npos);
            ++generated;
        }
    }
    CHILD_CHECK(generated == 1);
    for (const auto& entry : fs::directory_iterator(base / "tmp"))
        CHILD_CHECK(!entry.path().filename().string().starts_with("praxle-git-"));
    std::fprintf(stderr, "git files ok\n");
    std::fflush(stderr);
    ::_exit(0);
}

TEST(SetupApp, GitAttributesFilesGoToTheDataFolder) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test_support::TempDir base;
    EXPECT_EXIT(start_then_run_git(base.path()), ::testing::ExitedWithCode(0), "git files ok");
}

TEST(ReportCommandsWithoutAFolder, AnswerThatCrashLoggingIsNotSetUp) {
    ASSERT_EQ(crash_dir(), nullptr);
    testing::CommandFixture fixture;
    const std::string not_set_up = R"({"code":"internal","message":"crash logging is not set up"})";
    EXPECT_EQ(fixture.call("list_crash_reports").json, not_set_up);
    EXPECT_EQ(fixture.call("clear_crash_reports").json, not_set_up);
    EXPECT_EQ(fixture.call("reveal_crash_logs").json, not_set_up);
    EXPECT_EQ(fixture.call("delete_crash_report", R"({"name":"a.log"})").json, not_set_up);
    EXPECT_EQ(fixture.call("mark_crash_report_seen", R"({"name":"a.log"})").json, not_set_up);
    EXPECT_EQ(fixture.call("mark_crash_report_seen", R"({"name":"a.seen.log"})").json, "null");
    EXPECT_EQ(fixture.call("delete_crash_report", R"({"name":"a/b.log"})").json,
              R"({"code":"invalid_input","message":"not a crash report"})");
    EXPECT_EQ(fixture.call("report_ui_error", R"({"message":"m","detail":"d"})").json,
              R"({"code":"internal","message":"could not write the report"})");
}

}  // namespace
}  // namespace praxle::desktop
